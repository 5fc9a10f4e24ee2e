#pragma once

#include <cstdint>
#include <optional>
#include <variant>

namespace quillet {

using RecordingGeneration = uint64_t;

// Which recording is current and in what phase. Compared by case and payload.
struct RecordingPhase {
    struct Starting {
        RecordingGeneration generation;
        bool locked;
        bool operator==(const Starting&) const = default;
    };
    struct Recording {
        RecordingGeneration generation;
        bool locked;
        bool operator==(const Recording&) const = default;
    };
    struct Finalizing {
        RecordingGeneration generation;
        bool operator==(const Finalizing&) const = default;
    };
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    using Value = std::variant<Starting, Recording, Finalizing, Idle>;

    Value value = Idle{};

    static RecordingPhase starting(RecordingGeneration g, bool locked) { return {Starting{g, locked}}; }
    static RecordingPhase recording(RecordingGeneration g, bool locked) { return {Recording{g, locked}}; }
    static RecordingPhase finalizing(RecordingGeneration g) { return {Finalizing{g}}; }
    static RecordingPhase idle() { return {Idle{}}; }

    // The generation of a non-idle phase.
    std::optional<RecordingGeneration> generation() const;

    bool operator==(const RecordingPhase&) const = default;
};

// What the caller of a lifecycle operation must do. Compared by case and payload.
struct RecordingCommand {
    enum class Kind { start, cancel, finish };

    Kind kind;
    RecordingGeneration generation;
    bool locked = false; // meaningful for start only

    static RecordingCommand start(RecordingGeneration g, bool locked) { return {Kind::start, g, locked}; }
    static RecordingCommand cancel(RecordingGeneration g) { return {Kind::cancel, g, false}; }
    static RecordingCommand finish(RecordingGeneration g) { return {Kind::finish, g, false}; }

    bool operator==(const RecordingCommand&) const = default;
};

// The single authority on which recording is current. A late asynchronous step names its generation,
// and a refused operation tells it that it must not act any more. A plain value, main thread only.
class RecordingLifecycle {
public:
    std::optional<RecordingCommand> requestStart(bool locked);
    bool didStart(RecordingGeneration generation);
    std::optional<RecordingCommand> requestFinish();
    std::optional<RecordingCommand> requestCancel();
    bool complete(RecordingGeneration generation);
    bool fail(RecordingGeneration generation);

    bool isBusy() const { return !std::holds_alternative<RecordingPhase::Idle>(m_phase.value); }
    const RecordingPhase& phase() const { return m_phase; }
    RecordingGeneration nextGeneration() const { return m_nextGeneration; }

private:
    RecordingPhase m_phase;
    // The last generation handed out; only ever grows.
    RecordingGeneration m_nextGeneration = 0;
};

} // namespace quillet
