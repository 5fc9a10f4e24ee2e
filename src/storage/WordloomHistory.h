#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Values.h"

namespace quillet {

// One recorded dictation.
struct HistoryItem {
    Uuid id = Uuid::random();
    Date date = Date::now();
    std::string applicationName;
    std::string rawText;
    std::string polishedText; // what was delivered

    bool operator==(const HistoryItem&) const = default;
};

// The dictation history, newest first (index 0 is the most recent).
struct WordloomHistory {
    std::vector<HistoryItem> items;

    // Inserts `item` at the front, then drops the oldest items until at most max(limit, 1) remain.
    void add(HistoryItem item, int64_t limit);

    // Strict: the object must have "items" and every item all five keys with values of the right
    // type; any failure gives an empty history. The list is returned as stored, not trimmed.
    static WordloomHistory load(const std::optional<Bytes>& data);

    // The compact JSON form; absent if encoding fails.
    std::optional<Bytes> encoded() const;

    bool operator==(const WordloomHistory&) const = default;
};

// When stored history is loaded or deleted.
namespace HistoryPolicy {
inline bool shouldLoadStoredHistory(bool isEnabled) {
    return isEnabled;
}
inline bool shouldDeleteStoredHistory(bool wasEnabled, bool isEnabled) {
    return wasEnabled && !isEnabled;
}
} // namespace HistoryPolicy

} // namespace quillet
