#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Values.h"
#include "storage/Readability.h"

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

    // The object must have "items", and an item is read only with all five keys holding values of
    // the right type; an item that is not is skipped and the others are kept. A syntax error costs
    // only the items it makes unreadable (a cut file keeps its complete items, see TolerantJson.h).
    // The list is returned as stored, not trimmed. `readability`, when given, tells how much was read.
    static WordloomHistory load(const std::optional<Bytes>& data, Readability* readability = nullptr);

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
