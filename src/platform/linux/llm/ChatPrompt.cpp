#include "platform/linux/llm/ChatPrompt.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace quillet::platform::ChatPrompt {
namespace {

constexpr std::string_view japaneseTag = "<発話>";

std::optional<std::pair<std::string, std::string>> exampleOf(std::string_view line) {
    static constexpr std::string_view arrow = " → ";
    const std::size_t open = line.find('<');
    const std::size_t arrowAt = line.find(arrow);
    if (open == std::string_view::npos || arrowAt == std::string_view::npos || arrowAt < open) {
        return std::nullopt;
    }
    const std::string_view prompt = line.substr(open, arrowAt - open);
    const std::size_t nameEnd = prompt.find('>');
    if (nameEnd == std::string_view::npos || nameEnd < 2) {
        return std::nullopt;
    }
    const std::string close = "</" + std::string(prompt.substr(1, nameEnd - 1)) + ">";
    const std::string_view answer = line.substr(arrowAt + arrow.size());
    if (!prompt.ends_with(close) || answer.empty()) {
        return std::nullopt;
    }
    return std::make_pair(std::string(prompt), std::string(answer));
}

struct Fence {
    std::string open;  // "<utterance>", or empty when the prompt is not wrapped
    std::string close; // "</utterance>"
    std::size_t lineBreaks = 0;
};

Fence fenceOf(const std::string& prompt) {
    Fence fence;
    fence.lineBreaks = std::size_t(std::count(prompt.begin(), prompt.end(), '\n'));
    const std::size_t end = prompt.find('>');
    if (prompt.starts_with('<') && end != std::string::npos && end > 1) {
        const std::string name = prompt.substr(1, end - 1);
        const std::string close = "</" + name + ">";
        if (prompt.ends_with(close)) {
            fence.open = "<" + name + ">";
            fence.close = close;
        }
    }
    return fence;
}

// The answer with surrounding white space and an echoed opening tag removed.
std::string_view answerBody(std::string_view answer, const Fence& fence) {
    const auto trimFront = [](std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t')) {
            text.remove_prefix(1);
        }
        return text;
    };
    answer = trimFront(answer);
    if (!fence.open.empty() && answer.starts_with(fence.open)) {
        answer = trimFront(answer.substr(fence.open.size()));
    }
    return answer;
}

std::size_t occurrences(std::string_view text, std::string_view piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

// Where a sentence ends that the next sentence repeats, whole or its tail, more often than the
// utterance says it.
std::optional<std::size_t> repeatedSentenceEnd(std::string_view body, std::string_view utterance) {
    static constexpr std::string_view terminators[] = {"。", "．", "！", "？", ".", "!", "?"};
    struct Sentence {
        std::size_t start, wordsEnd, end; // wordsEnd: where its terminator starts
    };
    std::vector<Sentence> sentences;
    std::size_t start = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        for (std::string_view terminator : terminators) {
            if (body.substr(i).starts_with(terminator)) {
                sentences.push_back({start, i, i + terminator.size()});
                start = i + terminator.size();
                while (start < body.size() && body[start] == ' ') {
                    ++start;
                }
                i = start - 1;
                break;
            }
        }
    }
    for (std::size_t k = 1; k < sentences.size(); ++k) {
        const Sentence& previous = sentences[k - 1];
        const std::string_view before = body.substr(previous.start, previous.wordsEnd - previous.start);
        const std::string_view words =
            body.substr(sentences[k].start, sentences[k].wordsEnd - sentences[k].start);
        // Six bytes: two Japanese characters or a short English word, not a lone "OK".
        if (words.size() >= 6 && before.ends_with(words) &&
            occurrences(body.substr(0, sentences[k].end), words) > occurrences(utterance, words)) {
            return previous.end;
        }
    }
    return std::nullopt;
}

// Where the rewrite ends in the answer's body, once it has.
std::optional<std::size_t> rewriteEnd(std::string_view body, const Fence& fence, std::string_view prompt) {
    std::size_t end = std::string_view::npos;
    if (!fence.close.empty()) {
        end = body.find(fence.close);
        // Unless the utterance itself holds the opening tag (only the closing one is escaped in it).
        if (occurrences(prompt, fence.open) == 1) {
            end = std::min(end, body.find(fence.open));
        }
    }
    std::size_t breaks = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\n' && ++breaks > fence.lineBreaks) {
            end = std::min(end, i);
            break;
        }
    }
    if (const std::optional<std::size_t> repeated = repeatedSentenceEnd(body.substr(0, end), prompt)) {
        end = *repeated;
    }
    return end == std::string_view::npos ? std::nullopt : std::optional(end);
}

} // namespace

Turns turnsOf(const std::string& instructions) {
    Turns turns;
    turns.system = instructions;
    const std::string_view first = std::string_view(instructions).substr(0, instructions.find("\n\n"));
    for (std::size_t start = 0;;) {
        const std::size_t end = first.find('\n', start);
        // Japanese examples stay in the system text alone: played as turns, the 135M model copied
        // their words into unrelated dictations and wrote a third longer (accepted 69-75% against
        // 81%, p95 1.8-2.0 s against 1.4 s), where English gained most from them.
        if (std::optional<std::pair<std::string, std::string>> example =
                exampleOf(first.substr(start, end - start));
            example && !example->first.starts_with(japaneseTag)) {
            turns.examples.push_back(std::move(*example));
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return turns;
}

bool answerEnds(const std::string& answer, const std::string& prompt) {
    const Fence fence = fenceOf(prompt);
    return rewriteEnd(answerBody(answer, fence), fence, prompt).has_value();
}

std::string finishedAnswer(const std::string& answer, const std::string& prompt) {
    const Fence fence = fenceOf(prompt);
    std::string_view body = answerBody(answer, fence);
    if (const std::optional<std::size_t> end = rewriteEnd(body, fence, prompt)) {
        body = body.substr(0, *end);
    }
    while (!body.empty() && (body.back() == ' ' || body.back() == '\n' || body.back() == '\t')) {
        body.remove_suffix(1);
    }
    return std::string(body);
}

} // namespace quillet::platform::ChatPrompt
