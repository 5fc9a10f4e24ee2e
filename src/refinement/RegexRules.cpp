/*
 * Compiles a list of ICU replacement rules once, then runs them over a text in sequence or tests a
 * single one by its index. Failures never reach the caller: a rule that cannot compile or run is
 * passed over, and the text continues unchanged to the next rule.
 */
#include "refinement/RegexRules.h"

#include <QLoggingCategory>

#include "common/Logging.h"

namespace quillet {
namespace {

icu::UnicodeString unicode(std::u16string_view text) {
    return icu::UnicodeString(text.data(), int32_t(text.size()));
}

} // namespace

RegexRuleTable::RegexRuleTable(std::span<const RegexRule> rules) {
    for (const RegexRule& rule : rules) {
        UParseError parseError{};
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexPattern> pattern(
            icu::RegexPattern::compile(unicode(rule.pattern), rule.flags, parseError, status));
        if (U_FAILURE(status)) {
            qCWarning(lcTextRules, "A text rule did not compile (%s at offset %d)", u_errorName(status),
                      int(parseError.offset));
            pattern.reset();
        }
        // A failed rule is stored too, with a null pattern, so that indexes keep matching the
        // input list: if the second of three rules fails, finds(2) still tests the third.
        m_rules.push_back({std::move(pattern), unicode(rule.replacement)});
    }
}

icu::UnicodeString RegexRuleTable::apply(const icu::UnicodeString& text) const {
    icu::UnicodeString current = text;
    for (const Compiled& rule : m_rules) {
        if (!rule.pattern) {
            continue;
        }
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(rule.pattern->matcher(current, status));
        if (U_FAILURE(status)) {
            continue;
        }
        // The result goes into a separate string, so an error midway leaves the output of the
        // earlier rules intact.
        icu::UnicodeString replaced = matcher->replaceAll(rule.replacement, status);
        if (U_SUCCESS(status)) {
            // The matcher refers to `current`; it must be gone before `current` changes.
            matcher.reset();
            current = std::move(replaced);
        }
    }
    return current;
}

// An index out of range, an uncompiled rule and an ICU error all count as no match. The status is
// checked again after find, which can itself fail.
bool RegexRuleTable::finds(size_t index, const icu::UnicodeString& text) const {
    if (index >= m_rules.size() || !m_rules[index].pattern) {
        return false;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(m_rules[index].pattern->matcher(text, status));
    return U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status);
}

} // namespace quillet
