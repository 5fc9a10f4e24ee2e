#pragma once

#include <string>

namespace quillet {

// How one polishing call ended. Only `polished` text may be used, and only after validation; every
// other outcome means the raw transcript is inserted.
struct PolishingOutcome {
    enum class Kind {
        polished,    // `text` is the model's answer exactly as returned
        unavailable, // the model call failed; `text` is the failure's localized description
        timedOut,    // no answer arrived within the time limit; `text` is empty
    };

    Kind kind = Kind::timedOut;
    std::string text;

    static PolishingOutcome polished(std::string answer) { return {Kind::polished, std::move(answer)}; }
    static PolishingOutcome unavailable(std::string description) {
        return {Kind::unavailable, std::move(description)};
    }
    static PolishingOutcome timedOut() { return {Kind::timedOut, {}}; }

    bool isPolished() const { return kind == Kind::polished; }

    bool operator==(const PolishingOutcome&) const = default;
};

} // namespace quillet
