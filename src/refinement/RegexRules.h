#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace quillet {

// One global replacement: an ICU pattern and an ICU replacement template ($1 = capture group 1).
struct RegexRule {
    std::u16string_view pattern;
    std::u16string_view replacement;
    uint32_t flags = 0;
};

// A table of rules compiled once. A compiled pattern is immutable and may be shared between threads;
// every application creates its own matcher, because a matcher holds a reference to its input.
class RegexRuleTable {
public:
    explicit RegexRuleTable(std::span<const RegexRule> rules);

    // Applies the rules in order, each as a global replace over the output of the one before. A rule
    // whose pattern failed to compile (it cannot, short of missing ICU data) is skipped.
    icu::UnicodeString apply(const icu::UnicodeString& text) const;

    // True when the pattern of rule `index` matches anywhere in `text`.
    bool finds(size_t index, const icu::UnicodeString& text) const;

private:
    struct Compiled {
        std::unique_ptr<icu::RegexPattern> pattern;
        icu::UnicodeString replacement;
    };
    std::vector<Compiled> m_rules;
};

} // namespace quillet
