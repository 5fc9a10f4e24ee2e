#pragma once

// The alignment walk written out with the whole table of common lengths (n+1 x m+1 signed 32-bit
// counts). Slow and memory-hungry, but plainly the walk as defined: JapaneseEditFilter::diff must give
// the same hunks, which its tests check and its benchmark measures against. Never used by the merge.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "refinement/JapaneseEditFilter.h"

namespace quillet::JapaneseEditFilter {

inline std::vector<Hunk> referenceDiff(std::span<const uint32_t> x, std::span<const uint32_t> y) {
    const size_t n = x.size();
    const size_t m = y.size();
    std::vector<int32_t> table((n + 1) * (m + 1), 0);
    auto at = [&](size_t i, size_t j) -> int32_t& { return table[i * (m + 1) + j]; };
    for (size_t i = n; i-- > 0;) {
        for (size_t j = m; j-- > 0;) {
            at(i, j) = x[i] == y[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
        }
    }
    std::vector<Hunk> hunks;
    std::optional<std::pair<size_t, size_t>> open;
    size_t i = 0;
    size_t j = 0;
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
        } else if (i == n && j == m) {
            close();
            break;
        } else {
            if (!open) {
                open = std::pair{i, j};
            }
            if (i == n) {
                ++j;
            } else if (j == m) {
                ++i;
            } else if (at(i, j + 1) >= at(i + 1, j)) {
                ++j;
            } else {
                ++i;
            }
        }
    }
    return hunks;
}

} // namespace quillet::JapaneseEditFilter
