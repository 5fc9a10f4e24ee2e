#pragma once

#include <string>
#include <string_view>

// Writing JSON text directly, for documents too large to build as a tree first (the history is
// rewritten whole on every change).
namespace quillet::json_text {

// Appends `text` as a JSON string literal. Invalid UTF-8 sequences are written as U+FFFD, so the
// output is always valid JSON.
void appendString(std::string& out, std::string_view text);

// Appends the shortest text that reads back as exactly `value`. Not-a-number is written as 0 and the
// infinities as the largest finite magnitudes: JSON has no spelling for them, and a stored document
// that cannot be read back would cost every other value in it.
void appendNumber(std::string& out, double value);

} // namespace quillet::json_text
