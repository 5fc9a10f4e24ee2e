/*
 * Replaces substrings in a single forward pass, building a new string.
 */
#include "refinement/StringReplace.h"

namespace quillet::StringReplace {

std::string replacingAll(std::string_view text, std::string_view target, std::string_view replacement) {
    // An empty target would match without advancing, and the loop would never end.
    if (target.empty()) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    for (size_t found = text.find(target); found != std::string_view::npos;
         found = text.find(target, start)) {
        out.append(text.substr(start, found - start));
        out.append(replacement);
        // Searching resumes behind the match, so replacements are never rescanned: "aaa" with "aa"
        // to "b" gives "ba".
        start = found + target.size();
    }
    out.append(text.substr(start));
    return out;
}

} // namespace quillet::StringReplace
