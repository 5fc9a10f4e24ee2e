#include "refinement/PromptBuilder.h"

namespace quillet::PromptBuilder {
namespace {

std::string replacingAll(std::string_view text, std::string_view target, std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    for (size_t found = text.find(target); found != std::string_view::npos; found = text.find(target, start)) {
        out.append(text.substr(start, found - start));
        out.append(replacement);
        start = found + target.size();
    }
    out.append(text.substr(start));
    return out;
}

} // namespace

std::string wrapUtterance(std::string_view text, RecognitionLanguage language) {
    const bool japanese = language == RecognitionLanguage::japanese;
    const std::string_view open = japanese ? "<発話>" : "<utterance>";
    const std::string_view close = japanese ? "</発話>" : "</utterance>";
    const std::string_view escapedClose = japanese ? "&lt;/発話&gt;" : "&lt;/utterance&gt;";
    std::string out(open);
    out += replacingAll(text, close, escapedClose);
    out += close;
    return out;
}

} // namespace quillet::PromptBuilder
