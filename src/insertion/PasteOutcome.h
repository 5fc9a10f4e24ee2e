#pragma once

namespace quillet {

// How a completed insertion ended.
enum class PasteOutcome {
    confirmed,       // the focused element's value changed and now contains the text
    sentUnconfirmed, // the keystroke was sent; no confirmation arrived before the deadline
};

} // namespace quillet
