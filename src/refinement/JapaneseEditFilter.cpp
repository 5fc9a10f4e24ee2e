/*
 * Merges a polished Japanese text into the raw one edit by edit, keeping the raw wording where an
 * edit does not qualify. merge numbers the characters of both texts, diff aligns them through a
 * bit-vector table, and expand widens each differing stretch to token boundaries. isAllowed then
 * judges the stretch by its content characters and its reading; when it refuses,
 * partialSubstitution may still take over a same-sounding replacement at one end. Positions are
 * grapheme indices, ranges are half-open, boundary lists are sorted, and hunks run in text order,
 * which the final copying relies on.
 */
#include "refinement/JapaneseEditFilter.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "refinement/StringReplace.h"
#include "text/UnicodeText.h"

namespace quillet::JapaneseEditFilter {
namespace {

// Compared with the content of a removed stretch: deleting exactly one of these is allowed.
constexpr std::array<std::string_view, 16> kFillers = {
    "えーっと", "えーと", "ええと", "えっと", "えー",   "あのー", "あのう", "あの",
    "うーん",   "んー",   "その",   "なんか", "ですね", "まあ",   "まぁ",   "ええ",
};

// A raw text that contains one of these is a self-correction: deletions are allowed.
constexpr std::array<std::string_view, 7> kCorrectionCues = {
    "じゃなくて", "ではなくて", "じゃなく", "ではなく", "いや、", "間違えた", "訂正",
};

// Full-width and ASCII forms count alike, so an edit may swap one for the other.
constexpr std::array<std::string_view, 2> kQuestionMarks = {"？", "?"};

// Indexed by digitValue, so the order must stay 0 to 9.
constexpr std::array<std::string_view, 10> kDigitReadings = {
    "zero", "ichi", "ni", "san", "yon", "go", "roku", "nana", "hachi", "kyuu",
};

// Keys are precomposed letters, which is why reading() normalizes to NFC before it applies them.
// Macron and circumflex spellings end up the same: both "tō" and "tô" become "tou".
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kLongVowels = {{
    {"ō", "ou"},
    {"ū", "uu"},
    {"ā", "aa"},
    {"ē", "ee"},
    {"ī", "ii"},
    {"ô", "ou"},
    {"û", "uu"},
}};

bool isContentCharacter(const std::string& character) {
    return text::isLetterOrNumber(character) || character == "ー";
}

// Value of a one-character ASCII or full-width digit, always 0 to 9, so it can index
// kDigitReadings unchecked. "３" is EF BC 93, and 0x93 - 0x90 gives 3. The uint8_t casts matter
// where char is signed: the bytes would otherwise compare as negative.
std::optional<size_t> digitValue(std::string_view character) {
    if (character.size() == 1 && character[0] >= '0' && character[0] <= '9') {
        return size_t(character[0] - '0');
    }
    // U+FF10 to U+FF19 are EF BC 90 to EF BC 99 in UTF-8.
    if (character.size() == 3 && uint8_t(character[0]) == 0xEF && uint8_t(character[1]) == 0xBC &&
        uint8_t(character[2]) >= 0x90 && uint8_t(character[2]) <= 0x99) {
        return size_t(uint8_t(character[2]) - 0x90);
    }
    return std::nullopt;
}

bool containsAny(std::string_view text, std::span<const std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

std::string joined(const std::vector<std::string>& characters, int32_t from, int32_t to) {
    std::string out;
    for (int32_t k = from; k < to; ++k) {
        out += characters[size_t(k)];
    }
    return out;
}

// Binary search, so the list has to be in ascending order, as tokenBoundaries returns it.
bool contains(const std::vector<int32_t>& sorted, int32_t value) {
    return std::binary_search(sorted.begin(), sorted.end(), value);
}

// Numbers for characters, equal for canonically equivalent ones.
class CharacterNumbering {
public:
    // A new character gets the current size of the map, a known one keeps its number: は, し, は
    // become 0, 1, 0. Both texts must go through the same instance, or equal characters would get
    // unrelated numbers.
    uint32_t number(const std::string& character) {
        return m_numbers.try_emplace(text::nfc(character), uint32_t(m_numbers.size())).first->second;
    }

private:
    std::unordered_map<std::string, uint32_t> m_numbers;
};

// ---- Bit-parallel common-subsequence table ----------------------------------------------------------
//
// Let P[r][c] be the common-subsequence length of the first r characters of reversed x and the first c
// characters of reversed y; then the suffix table of the walk is L[i][j] = P[n - i][m - j]. Row r of P
// is kept as a bit vector V_r with bit k clear exactly when P[r][k + 1] = P[r][k] + 1. The rows follow
// from each other by V' = (V + (V & M)) | (V & ~M), where M marks the columns whose character equals
// the row's character (Hyyro's form of the Allison-Dix recurrence).
//
// The walk needs no counts: where x[i] differs from y[j], L[i][j] is the larger of L[i + 1][j] and
// L[i][j + 1], so "L[i][j + 1] >= L[i + 1][j]" holds exactly when L[i][j + 1] = L[i][j], which is
// bit m - j - 1 of V_(n - i) being set.

// For every character of x and of y, the number of its match mask, or -1 when the character does not
// occur in both texts (it never matches, so it needs no mask).
struct MatchClasses {
    std::vector<int32_t> ofX;
    std::vector<int32_t> ofY;
    size_t count = 0;
};

MatchClasses matchClasses(std::span<const uint32_t> x, std::span<const uint32_t> y) {
    MatchClasses classes;
    uint32_t largest = 0;
    for (const uint32_t c : x) {
        largest = std::max(largest, c);
    }
    for (const uint32_t c : y) {
        largest = std::max(largest, c);
    }
    std::vector<int32_t> slot;
    std::vector<uint32_t> alphabet; // sorted, when the numbers are too sparse for a direct table
    // The direct table is used while its size stays in proportion to the texts. Numbers from
    // CharacterNumbering are below the combined length of both texts, so merge always takes this
    // branch; the sorted alphabet serves callers with arbitrary numbers.
    const bool dense = size_t(largest) <= 4 * (x.size() + y.size()) + 1024;
    if (dense) {
        // -2: seen in y only; -1: not seen; >= 0: seen in both.
        slot.assign(size_t(largest) + 1, -1);
        for (const uint32_t c : y) {
            slot[c] = -2;
        }
        for (const uint32_t c : x) {
            // Only the first occurrence in x finds -2 and draws a new class; later ones find the
            // class already set, so repeated characters share one mask.
            if (slot[c] == -2) {
                slot[c] = int32_t(classes.count++);
            }
        }
    } else {
        alphabet.assign(y.begin(), y.end());
        std::sort(alphabet.begin(), alphabet.end());
        alphabet.erase(std::unique(alphabet.begin(), alphabet.end()), alphabet.end());
        slot.assign(alphabet.size(), -1);
        for (const uint32_t c : x) {
            const auto it = std::lower_bound(alphabet.begin(), alphabet.end(), c);
            // Characters of y that x lacks keep -1 here, and those of x that y lacks are not in
            // the alphabet at all, so both come out of classOf as unmatched.
            if (it != alphabet.end() && *it == c && slot[size_t(it - alphabet.begin())] == -1) {
                slot[size_t(it - alphabet.begin())] = int32_t(classes.count++);
            }
        }
    }
    auto classOf = [&](uint32_t c) -> int32_t {
        if (dense) {
            // Turns the "seen in y only" mark -2 into the -1 that callers test for.
            return std::max(slot[c], -1);
        }
        const auto it = std::lower_bound(alphabet.begin(), alphabet.end(), c);
        return it != alphabet.end() && *it == c ? slot[size_t(it - alphabet.begin())] : -1;
    };
    classes.ofX.reserve(x.size());
    classes.ofY.reserve(y.size());
    for (const uint32_t c : x) {
        classes.ofX.push_back(classOf(c));
    }
    for (const uint32_t c : y) {
        classes.ofY.push_back(classOf(c));
    }
    return classes;
}

// Holds all n + 1 rows, since the walk in diff reads them from the last back to the first. At 64
// columns a word, x of 200 and y of 100 characters take 201 rows of 2 words. Row 0 stays all ones:
// with no characters of x, no column raises the length.
class CommonLengthTable {
public:
    CommonLengthTable(std::span<const uint32_t> x, std::span<const uint32_t> y)
        : m_n(x.size())
        , m_m(y.size())
        , m_words((y.size() + 63) / 64)
        , m_rows((m_n + 1) * m_words, ~uint64_t(0)) {
        const MatchClasses classes = matchClasses(x, y);
        std::vector<uint64_t> masks(classes.count * m_words, 0);
        // One mask per shared character, with a bit for each column of reversed y where it stands.
        // In y = "aba" the mask of a has bits 0 and 2, that of b has bit 1.
        for (size_t k = 0; k < m_m; ++k) {
            if (const int32_t symbol = classes.ofY[k]; symbol >= 0) {
                const size_t column = m_m - 1 - k; // reversed y
                masks[size_t(symbol) * m_words + column / 64] |= uint64_t(1) << (column % 64);
            }
        }
        for (size_t r = 1; r <= m_n; ++r) {
            const uint64_t* previous = &m_rows[(r - 1) * m_words];
            uint64_t* row = &m_rows[r * m_words];
            const int32_t symbol = classes.ofX[m_n - r]; // reversed x
            // A character without a match leaves M empty, and the recurrence then gives V' = V.
            if (symbol < 0) {
                std::copy(previous, previous + m_words, row);
                continue;
            }
            const uint64_t* mask = &masks[size_t(symbol) * m_words];
            uint64_t carry = 0;
            // The addition runs over the whole row, so words go from low to high and hand on the
            // carry. For x = "ab" and y = "b", the row for b adds 1 to all ones, which wraps to 0
            // with a carry; or-ing in V & ~M leaves only bit 0 clear, meaning length 1 at the
            // first column.
            for (size_t w = 0; w < m_words; ++w) {
                const uint64_t v = previous[w];
                const uint64_t u = v & mask[w];
                const uint64_t sum = v + u;
                const uint64_t withCarry = sum + carry;
                // Either addition can wrap, but not both: a wrapped v + u is at most 2^64 - 2, so
                // adding the carry cannot wrap it again.
                carry = (sum < v || withCarry < sum) ? 1 : 0;
                row[w] = withCarry | (v & ~mask[w]);
            }
        }
    }

    // Whether stepping from (i, j) to (i, j + 1) keeps the common-subsequence length.
    bool insertionKeepsLength(size_t i, size_t j) const {
        // Needs j < m, or the column would underflow; diff asks only while both texts have
        // characters left.
        const size_t column = m_m - 1 - j;
        return (m_rows[(m_n - i) * m_words + column / 64] >> (column % 64)) & 1;
    }

private:
    size_t m_n;
    size_t m_m;
    size_t m_words;
    std::vector<uint64_t> m_rows;
};

} // namespace

// Character indices where a token starts or ends, sorted and without duplicates, always including
// 0 and the text's length. Token edges arrive as UTF-16 offsets; one that falls inside a grapheme
// has no character index and is dropped, so a hunk can never split a character.
std::vector<int32_t> tokenBoundaries(std::string_view text, const platform::StringTokenizer& tokenizer) {
    const icu::UnicodeString u = text::toUnicode(text);
    // graphemeBoundaries lists the UTF-16 offset of every character start and the total length, so
    // the position of an offset in it is its character index.
    const std::vector<int32_t> offsets = text::graphemeBoundaries(u);
    auto characterIndex = [&](int32_t offset) -> std::optional<int32_t> {
        const auto it = std::lower_bound(offsets.begin(), offsets.end(), offset);
        return it != offsets.end() && *it == offset ? std::optional(int32_t(it - offsets.begin()))
                                                    : std::nullopt;
    };
    std::vector<int32_t> bounds = {0, int32_t(offsets.size() - 1)};
    for (const platform::StringToken& token :
         tokenizer.tokens(u, platform::StringTokenizer::Transcription::omit)) {
        for (const int32_t edge : {token.location, token.location + token.length}) {
            if (const auto index = characterIndex(edge)) {
                bounds.push_back(*index);
            }
        }
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    return bounds;
}

// Walks both texts from the front along a longest common subsequence and gathers each run of
// unmatched characters into one hunk, so consecutive hunks have at least one matched character
// between them. x = "ab", y = "b" gives the single hunk x[0, 1), y[0, 0).
std::vector<Hunk> diff(std::span<const uint32_t> x, std::span<const uint32_t> y) {
    const size_t n = x.size();
    const size_t m = y.size();
    std::vector<Hunk> hunks;
    // With one side empty there is nothing to align: the other side is one hunk, and two empty
    // texts give none. The table would have rows of zero words for an empty y.
    if (n == 0 || m == 0) {
        if (n + m > 0) {
            hunks.push_back({{0, int32_t(n)}, {0, int32_t(m)}});
        }
        return hunks;
    }
    const CommonLengthTable table(x, y);
    size_t i = 0;
    size_t j = 0;
    std::optional<std::pair<size_t, size_t>> open;
    auto close = [&] {
        if (open) {
            hunks.push_back({{int32_t(open->first), int32_t(i)}, {int32_t(open->second), int32_t(j)}});
            open.reset();
        }
    };
    while (true) {
        if (i < n && j < m && x[i] == y[j]) {
            close();
            ++i;
            ++j;
            continue;
        }
        if (i == n && j == m) {
            close();
            break;
        }
        if (!open) {
            open = std::pair{i, j};
        }
        if (i == n) {
            ++j;
        } else if (j == m) {
            // Skipping y first is chosen whenever it loses no common length, ties included, which
            // makes the result deterministic. When the bit is clear, the length can only be kept
            // by skipping x.
            ++i;
        } else if (table.insertionKeepsLength(i, j)) {
            ++j;
        } else {
            ++i;
        }
    }
    return hunks;
}

// Moves hunk edges outwards until they lie on a token boundary in both texts, so whole words are
// judged instead of fragments. With boundaries {0, 2, 4} in both texts, a hunk at 3 to 4 on each
// side grows to 2 to 4.
std::vector<Hunk> expand(const std::vector<Hunk>& hunks, int32_t n, int32_t m,
                         const std::vector<int32_t>& rawBounds, const std::vector<int32_t>& polishedBounds) {
    auto onBoundaries = [&](int32_t s, int32_t t) {
        return contains(rawBounds, s) && contains(polishedBounds, t);
    };
    std::vector<Hunk> out;
    for (size_t k = 0; k < hunks.size(); ++k) {
        Hunk hunk = hunks[k];
        const int32_t pa = out.empty() ? 0 : out.back().a.end;
        const int32_t pb = out.empty() ? 0 : out.back().b.end;
        const int32_t na = k + 1 < hunks.size() ? hunks[k + 1].a.start : n;
        const int32_t nb = k + 1 < hunks.size() ? hunks[k + 1].b.start : m;

        int32_t s = hunk.a.start;
        int32_t t = hunk.b.start;
        // The characters between two hunks match one to one, so both edges step together and both
        // sides gain the same characters. Going past the previous hunk's end would break that
        // pairing. If no common boundary turns up, the edge stays where diff put it.
        while (!onBoundaries(s, t) && s > pa && t > pb) {
            --s;
            --t;
        }
        if (onBoundaries(s, t)) {
            hunk.a.start = s;
            hunk.b.start = t;
        }

        int32_t e = hunk.a.end;
        int32_t f = hunk.b.end;
        while (!onBoundaries(e, f) && e < na && f < nb) {
            ++e;
            ++f;
        }
        if (onBoundaries(e, f)) {
            hunk.a.end = e;
            hunk.b.end = f;
        }

        // Widening can use up the whole matched run between two hunks. They are then joined, so
        // that the combined stretch is judged as a single edit.
        if (!out.empty() && out.back().a.end == hunk.a.start && out.back().b.end == hunk.b.start) {
            out.back().a.end = hunk.a.end;
            out.back().b.end = hunk.b.end;
        } else {
            out.push_back(hunk);
        }
    }
    return out;
}

// Drops punctuation, spaces and symbols, so that edits to those alone leave the content equal. The
// long-vowel mark is kept because fillers such as えーと are compared with it.
std::string content(std::string_view text) {
    std::string out;
    for (const std::string& character : text::graphemes(text)) {
        if (isContentCharacter(character)) {
            out += character;
        }
    }
    return out;
}

std::string reading(std::string_view text, const platform::StringTokenizer& tokenizer) {
    const icu::UnicodeString u = text::toUnicode(text);
    std::string spelled;
    for (const platform::StringToken& token : tokenizer.tokens(u)) {
        const std::string surface = text::toUtf8(u.tempSubString(token.location, token.length));
        const std::vector<std::string> characters = text::graphemes(surface);
        const bool digitsOnly =
            !characters.empty() && std::all_of(characters.begin(), characters.end(),
                                               [](const auto& c) { return digitValue(c).has_value(); });
        // Digits are spelled one by one, so "12" and "１２" both read "ichini", independent of the
        // transcription the tokenizer offers for the number.
        if (digitsOnly) {
            for (const std::string& c : characters) {
                spelled += kDigitReadings[*digitValue(c)];
            }
        } else {
            spelled += token.latinTranscription.value_or(surface);
        }
    }
    // Lowercasing and composing come before the long-vowel replacement, whose keys are lowercase
    // and precomposed; a letter followed by a combining macron would not be found otherwise.
    spelled = text::nfc(text::lowercased(spelled));
    for (const auto& [marked, spelledOut] : kLongVowels) {
        spelled = StringReplace::replacingAll(spelled, marked, spelledOut);
    }
    std::string out;
    for (const std::string& character : text::graphemes(spelled)) {
        if (text::isLetterOrNumber(character)) {
            out += character;
        }
    }
    return out;
}

// Decides on one hunk, cheapest tests first, so the tokenizer runs only when both sides have
// short, differing content.
bool isAllowed(std::string_view removed, std::string_view inserted, bool hasCue,
               const platform::StringTokenizer& tokenizer) {
    // Punctuation may otherwise change freely, but losing a question mark would turn a question
    // into a statement. This must come before the content tests, which do not see punctuation.
    if (containsAny(removed, kQuestionMarks) && !containsAny(inserted, kQuestionMarks)) {
        return false;
    }
    const std::string rc = content(removed);
    const std::string ic = content(inserted);
    // Nothing but punctuation or spaces was removed, so the insertion may not bring in any words
    // of its own.
    if (rc.empty()) {
        return ic.empty();
    }
    // A pure deletion. Without a cue the content must be one filler as a whole: "えーと、" passes as
    // えーと, while "えーとあの" removed in one hunk does not.
    if (ic.empty()) {
        return hasCue || std::find(kFillers.begin(), kFillers.end(), rc) != kFillers.end();
    }
    if (text::canonicallyEqual(rc, ic)) {
        return true;
    }
    if (text::graphemeLength(rc) > kReadingCharacterLimit ||
        text::graphemeLength(ic) > kReadingCharacterLimit) {
        return false;
    }
    const std::string rr = reading(rc, tokenizer);
    // An empty reading proves nothing: two stretches without one would otherwise count as sounding
    // the same.
    return !rr.empty() && rr == reading(ic, tokenizer);
}

// Second chance for a refused hunk: looks for a token boundary that splits off a head or tail of
// the removed text which reads like the insertion, replaces that part and keeps the rest. For それは箸
// against 橋, with a boundary at 3 and equal readings, the tail is replaced and それは橋 results.
std::optional<std::string> partialSubstitution(std::string_view removed, std::string_view inserted,
                                               const platform::StringTokenizer& tokenizer) {
    const std::string ic = content(inserted);
    if (ic.empty() || text::graphemeLength(ic) > kReadingCharacterLimit) {
        return std::nullopt;
    }
    const std::string ir = reading(ic, tokenizer);
    if (ir.empty()) {
        return std::nullopt;
    }
    const std::vector<std::string> characters = text::graphemes(removed);
    const auto length = int32_t(characters.size());
    // Content characters before each position: a part with more than the limit cannot qualify, and
    // most parts of a long removed stretch are such parts, so they are never built or read.
    std::vector<size_t> contentBefore(characters.size() + 1, 0);
    for (size_t k = 0; k < characters.size(); ++k) {
        contentBefore[k + 1] = contentBefore[k] + (isContentCharacter(characters[k]) ? 1 : 0);
    }
    auto readsLikeInserted = [&](int32_t from, int32_t to) {
        if (contentBefore[size_t(to)] - contentBefore[size_t(from)] > kReadingCharacterLimit) {
            return false;
        }
        const std::string pc = content(joined(characters, from, to));
        // A part whose content already equals the insertion's is not a substitution, so it does
        // not count as a hit.
        return reading(pc, tokenizer) == ir && !text::canonicallyEqual(pc, ic);
    };
    for (const int32_t p : tokenBoundaries(removed, tokenizer)) {
        // Both parts must be non-empty; the whole stretch has already been judged by isAllowed. An
        // empty removed text has no such split, so a refused pure insertion ends up dropped.
        if (p < 1 || p >= length) {
            continue;
        }
        // Boundaries ascend and the head is tried before the tail, so the first fitting split
        // wins.
        if (readsLikeInserted(0, p)) {
            return std::string(inserted) + joined(characters, p, length);
        }
        if (readsLikeInserted(p, length)) {
            return joined(characters, 0, p) + std::string(inserted);
        }
    }
    return std::nullopt;
}

std::string merge(std::string_view raw, std::string_view polished,
                  const platform::StringTokenizer& tokenizer) {
    const std::vector<std::string> x = text::graphemes(raw);
    const std::vector<std::string> y = text::graphemes(polished);
    // Alignment cost grows with the product of the lengths; beyond the limit the raw text is
    // returned without any edit. The 64-bit product cannot wrap for realistic lengths.
    if (int64_t(x.size()) * int64_t(y.size()) > kAlignmentCellLimit) {
        return std::string(raw);
    }
    const std::string normalizedRaw = text::nfc(raw);
    // The cues are looked for in the composed form, so that じ written as し with a combining mark
    // is still found.
    const bool hasCue = containsAny(normalizedRaw, kCorrectionCues);
    const std::vector<int32_t> rawBounds = tokenBoundaries(raw, tokenizer);
    const std::vector<int32_t> polishedBounds = tokenBoundaries(polished, tokenizer);

    CharacterNumbering numbering;
    std::vector<uint32_t> xs;
    std::vector<uint32_t> ys;
    xs.reserve(x.size());
    ys.reserve(y.size());
    for (const std::string& c : x) {
        xs.push_back(numbering.number(c));
    }
    for (const std::string& c : y) {
        ys.push_back(numbering.number(c));
    }
    const std::vector<Hunk> hunks =
        expand(diff(xs, ys), int32_t(x.size()), int32_t(y.size()), rawBounds, polishedBounds);

    std::string out;
    int32_t position = 0;
    for (const Hunk& hunk : hunks) {
        // Matched stretches are copied from the raw text, so its own encoding of canonically
        // equivalent characters survives.
        out += joined(x, position, hunk.a.start);
        const std::string removed = joined(x, hunk.a.start, hunk.a.end);
        const std::string inserted = joined(y, hunk.b.start, hunk.b.end);
        if (isAllowed(removed, inserted, hasCue, tokenizer)) {
            out += inserted;
        } else {
            // Without a partial match the removed text goes back in, which undoes the edit for
            // this hunk alone.
            out += partialSubstitution(removed, inserted, tokenizer).value_or(removed);
        }
        position = hunk.a.end;
    }
    out += joined(x, position, int32_t(x.size()));

    // A cue permits any deletion in the whole text, not just next to the cue. This bounds the
    // total: if the result keeps less than kSelfCorrectionKeepRatio of the raw content characters,
    // all edits are discarded.
    if (hasCue && double(text::graphemeLength(content(raw))) * kSelfCorrectionKeepRatio >
                      double(text::graphemeLength(content(out)))) {
        return std::string(raw);
    }
    return out;
}

} // namespace quillet::JapaneseEditFilter
