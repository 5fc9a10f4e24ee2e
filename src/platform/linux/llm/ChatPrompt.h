#pragma once

#include <string>
#include <utility>
#include <vector>

// How the embedded model is handed a session's instructions, and where its answer ends. Plain text
// in, plain text out: the engine applies the model's chat template to the messages.
namespace quillet::platform::ChatPrompt {

// The instructions as chat messages: the system message holds them whole, and their worked examples
// (English ones; see the definition) are played after it as user and assistant turns. A small chat model
// follows examples it has seen answered far more closely than examples quoted in a system text; with the
// examples only as turns, though, the 135M model copies their words into unrelated Japanese utterances, which
// it does not when the rules it reads still show them.
//
// An example is a line "<optional label><tag>utterance</tag> → rewrite" of the first paragraph (the
// fixed rules). What follows a blank line is the user's own text and the focused application's, which
// never becomes a turn: an application's content must not speak as the assistant.
struct Turns {
    std::string system;
    std::vector<std::pair<std::string, std::string>> examples; // the user's prompt, the assistant's answer
};
Turns turnsOf(const std::string& instructions);

// Small models often echo the tags the prompt wraps the utterance in, or go on after the rewrite with
// a blank line and a comment, an utterance of their own (as in the examples they were shown) or
// another copy. The answer is the rewrite alone: it ends at the closing tag, at an opening tag, at a
// line break beyond those the utterance itself has (a spoken new line), or where a sentence is
// followed by itself or its own tail more often than the utterance says it; an echoed opening tag in
// front is dropped. `prompt` is the request's prompt (the wrapped utterance).
bool answerEnds(const std::string& answer, const std::string& prompt);
std::string finishedAnswer(const std::string& answer, const std::string& prompt);

} // namespace quillet::platform::ChatPrompt
