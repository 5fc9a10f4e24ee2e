#pragma once

#include <cstddef>
#include <string>
#include <vector>

// What whisper's decoder writes, made fit to be dictation: the repeats and loops a small model falls
// into over a shortened window are taken out. Pure text functions, on UTF-8.
namespace quillet::platform::whisper_text {

std::string trimmed(std::string text);

// The last `bytes` of a text, not starting inside a character.
std::string tailOf(const std::string& text, std::size_t bytes);

// Sentences written again are dropped (see the definition); `separator` joins the sentences kept
// ("" in Japanese, " " in English), `phrases` are the user's words given to the decoder.
std::string withoutRepeats(const std::string& text, const std::string& separator,
                           const std::vector<std::string>& phrases);

// A tail that repeats one piece is kept once.
std::string withoutLoop(std::string text);

// True when decoded text tokens end in a loop, so the decode can end there.
bool endsInLoop(const std::vector<int>& tokens);

} // namespace quillet::platform::whisper_text
