#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/StringTokenizer.h"

namespace quillet::JapaneseEditFilter {

// Merges a Japanese transcript with the language model's rewrite of it, difference by difference:
// punctuation and spacing changes, the deletion of one hesitation filler, any deletion after a
// self-correction phrase, and same-reading replacements (kana to kanji, homophone fixes) are taken
// from the rewrite; every other difference keeps the raw text. Returns `raw` unchanged when the texts
// are too long to align, or when a self-correction would delete too much. Both texts are expected to
// have been through the text post-processor. Pure; safe from any thread.
std::string merge(std::string_view raw, std::string_view polished,
                  const platform::StringTokenizer& tokenizer);

// ---- The merge's steps, exposed for their own tests. ----------------------------------------------
// Positions count user-perceived characters.

// Above this many cells (raw length times polished length) no alignment is attempted.
constexpr int64_t kAlignmentCellLimit = 4'000'000;
// Readings are compared only for stretches of at most this many content characters.
constexpr size_t kReadingCharacterLimit = 8;
// A self-correction may not leave less than this share of the raw content.
constexpr double kSelfCorrectionKeepRatio = 0.4;

struct Range {
    int32_t start = 0;
    int32_t end = 0;
    bool operator==(const Range&) const = default;
};

// One difference: `a` is what the rewrite removed from the raw text, `b` what it inserted instead.
struct Hunk {
    Range a;
    Range b;
    bool operator==(const Hunk&) const = default;
};

// Character indices at which a token of `text` starts or ends, ascending; always holds 0 and the
// character count.
std::vector<int32_t> tokenBoundaries(std::string_view text, const platform::StringTokenizer& tokenizer);

// The longest-common-subsequence alignment of two character sequences (characters given as numbers,
// equal numbers for equal characters): the maximal runs of unmatched steps of the forward walk, which
// prefers an insertion over a removal when both keep the same common length.
//
// Bit-parallel: the table of common lengths is held as one bit per cell (the step from one column to
// the next), which needs n x m / 8 bytes instead of 4 x n x m and fills 64 cells per operation.
std::vector<Hunk> diff(std::span<const uint32_t> x, std::span<const uint32_t> y);

// Widens every hunk to token boundaries of both texts where that is possible, and joins hunks that
// then touch. `n` and `m` are the lengths of the raw and polished texts.
std::vector<Hunk> expand(const std::vector<Hunk>& hunks, int32_t n, int32_t m,
                         const std::vector<int32_t>& rawBounds, const std::vector<int32_t>& polishedBounds);

// Only the letters, numbers and prolonged sound marks of `text`.
std::string content(std::string_view text);

// The Latin reading of `text`, lowercase, long vowels spelt out, letters and numbers only.
std::string reading(std::string_view text, const platform::StringTokenizer& tokenizer);

bool isAllowed(std::string_view removed, std::string_view inserted, bool hasCue,
               const platform::StringTokenizer& tokenizer);

// `inserted` in place of the front or back part of `removed` that reads the same, if there is one.
std::optional<std::string> partialSubstitution(std::string_view removed, std::string_view inserted,
                                               const platform::StringTokenizer& tokenizer);

} // namespace quillet::JapaneseEditFilter
