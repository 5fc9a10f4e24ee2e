#pragma once

#include <string>

namespace quillet {

// The one user-visible summary of what dictation is doing. Equal when the case and, for success and
// failure, the message are equal; observers rely on that to skip repeated values.
struct FlowState {
    // `preparing`: recognition for a newly chosen language is being made ready while nothing records; it
    // is not a recording that starts, so it is shown and told apart from `starting`.
    enum class Kind { idle, starting, recording, locked, processing, success, failure, preparing };

    Kind kind = Kind::idle;
    std::string message; // success and failure only; already localized when the state is made

    static FlowState idle() { return {Kind::idle, {}}; }
    static FlowState starting() { return {Kind::starting, {}}; }
    static FlowState recording() { return {Kind::recording, {}}; }
    static FlowState locked() { return {Kind::locked, {}}; }
    static FlowState processing() { return {Kind::processing, {}}; }
    static FlowState preparing() { return {Kind::preparing, {}}; }
    static FlowState success(std::string text) { return {Kind::success, std::move(text)}; }
    static FlowState failure(std::string text) { return {Kind::failure, std::move(text)}; }

    bool isSuccess() const { return kind == Kind::success; }
    bool isFailure() const { return kind == Kind::failure; }

    // The menu text: the localized fixed text of the case, or the message itself.
    std::string label() const;

    bool operator==(const FlowState& other) const {
        return kind == other.kind &&
               ((kind != Kind::success && kind != Kind::failure) || message == other.message);
    }
};

} // namespace quillet
