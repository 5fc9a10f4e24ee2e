#include "platform/linux/speech/WhisperText.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace quillet::platform::whisper_text {

std::string trimmed(std::string text) {
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    return text;
}

// The last `bytes` of a text, not starting inside a character.
std::string tailOf(const std::string& text, std::size_t bytes) {
    std::size_t from = text.size() > bytes ? text.size() - bytes : 0;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
        ++from;
    return text.substr(from);
}

// Over a shortened window the decoder now and then writes a sentence again, as a segment of its own or
// within the same one (English set, base: 9 of 75 recordings; more often with the user's words as the
// prompt): a sentence the same as the one before it, or its start, is dropped. With the user's words
// as the prompt, the repeat may begin with one of them ("…ください。田中、海域室の…ください。"), and
// the decode may end on one alone after the speech ("…ください。田中、"): both go as well.
std::string withoutRepeats(const std::string& text, const std::string& separator,
                           const std::vector<std::string>& phrases) {
    std::vector<std::string> sentences;
    std::string current;
    // The sentence without a leading phrase of the user's and the comma after it; nothing if none.
    auto afterPhrase = [&](const std::string& sentence) -> std::optional<std::string> {
        for (const std::string& phrase : phrases) {
            for (const char* comma : {"、", ", ", ","}) {
                const std::string head = phrase + comma;
                if (sentence.size() >= head.size() && sentence.compare(0, head.size(), head) == 0)
                    return trimmed(sentence.substr(head.size()));
            }
        }
        return std::nullopt;
    };
    auto close = [&](bool last) {
        std::string sentence = trimmed(current);
        current.clear();
        if (sentence.empty())
            return;
        const std::optional<std::string> rest = afterPhrase(sentence);
        if (last && rest && rest->empty())
            return;
        // A repeat may be cut short by the token bound (below): the start of the sentence before.
        auto repeats = [&](const std::string& s) { return !s.empty() && sentences.back().rfind(s, 0) == 0; };
        if (!sentences.empty() && (repeats(sentence) || (rest && repeats(*rest))))
            return;
        sentences.push_back(std::move(sentence));
    };
    static const std::string fullStop = "。";
    for (std::size_t i = 0; i < text.size(); ++i) {
        current += text[i];
        if (i + 1 >= fullStop.size() && text.compare(i + 1 - fullStop.size(), fullStop.size(), fullStop) == 0)
            close(false);
        else if ((text[i] == '.' || text[i] == '?' || text[i] == '!') &&
                 (i + 1 == text.size() || text[i + 1] == ' '))
            close(false);
    }
    close(true);
    std::string joined;
    for (const std::string& sentence : sentences)
        joined += (joined.empty() ? "" : separator) + sentence;
    return joined;
}

// With the user's words as the prompt, the decoder now and then goes on past the speech writing one of
// them over and over ("田中、田中、田中、…"; base, 5 s utterances: 3 of 10 with a word list): a tail
// that is one short piece four times or more keeps only its first. A whole sentence written again
// without a full stop between ("高橋さんと一緒にランチに行きました高橋さんと…", seen under load in the
// desktop test) is a loop too: a piece longer than a few words repeated right after itself once is
// never dictation, so it keeps only its first as well.
std::string withoutLoop(std::string text) {
    constexpr std::size_t kLongestShortPiece = 32; // bytes: a word or two
    constexpr std::size_t kShortRepeats = 4;
    constexpr std::size_t kLongRepeats = 2;
    std::size_t cut = text.size();
    for (std::size_t period = 1; period * kLongRepeats <= text.size(); ++period) {
        const std::size_t repeats = period <= kLongestShortPiece ? kShortRepeats : kLongRepeats;
        if (period * repeats > text.size())
            continue;
        // The periodic tail: where text[i] == text[i - period] holds up to the end.
        std::size_t start = text.size();
        while (start > period && text[start - 1] == text[start - 1 - period])
            --start;
        if (text.size() - start + period >= period * repeats)
            cut = std::min(cut, start);
    }
    // Not inside a character.
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        ++cut;
    text.resize(cut);
    return trimmed(std::move(text));
}

// True when the decoded text tokens end in a loop: a piece of six tokens or more written twice in a
// row, or a shorter one four times. The decode is ended there rather than at its token bound, so that
// a loop costs no time after the key release; withoutRepeats and withoutLoop then keep one copy.
bool endsInLoop(const std::vector<int>& tokens) {
    constexpr std::size_t kLongPiece = 6;
    for (std::size_t period = 1; period * 2 <= tokens.size(); ++period) {
        std::size_t run = 0;
        while (run + period < tokens.size() &&
               tokens[tokens.size() - 1 - run] == tokens[tokens.size() - 1 - run - period])
            ++run;
        const std::size_t copies = (run + period) / period;
        if (copies >= (period >= kLongPiece ? 2 : 4))
            return true;
    }
    return false;
}

} // namespace quillet::platform::whisper_text
