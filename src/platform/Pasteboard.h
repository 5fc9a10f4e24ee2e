#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/Values.h"

namespace quillet::platform {

// A detached copy of one pasteboard item: its data per type, in the order the item offered the types.
struct PasteboardItem {
    std::vector<std::pair<std::string, Bytes>> entries;

    void setData(std::string type, Bytes data) { entries.emplace_back(std::move(type), std::move(data)); }
    bool operator==(const PasteboardItem&) const = default;
};

// The general pasteboard. Types are MIME types ("text/plain", "text/html", "image/png", or any custom
// type a program offers). Main thread only: the desktop's clipboard protocol is served from the main
// event loop, which must keep running while another application reads what we placed there.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // The number of items; none when the pasteboard cannot report an item list.
    virtual std::optional<int> itemCount() = 0;
    virtual std::vector<std::string> types(int item) = 0;
    virtual std::optional<Bytes> dataForType(int item, const std::string& type) = 0;

    // Empties the pasteboard; advances the change count.
    virtual void clearContents() = 0;
    // Places `text` as plain UTF-8 text.
    virtual void setString(const std::string& text) = 0;
    // Places the saved items back.
    virtual void writeObjects(const std::vector<PasteboardItem>& items) = 0;
    // Changes on every write, by this process or any other.
    virtual int64_t changeCount() = 0;
    // How many times another program has been handed text this process placed with setString, since
    // the process started: the only sign of a paste where the target's text cannot be read. 0 where
    // the pasteboard cannot tell.
    virtual int64_t textReads() { return 0; }

    // A detached copy of every item (every type with data, in the order offered), taken within
    // `timeLimit` and `sizeLimit` bytes in all; nothing when it cannot be taken whole in them (an owner
    // that answers slowly or never, contents too large), so that the caller knows it cannot restore.
    // The main loop keeps running meanwhile. This default reads through the calls above, which answer
    // at once for pasteboards held in this process.
    virtual QCoro::Task<std::optional<std::vector<PasteboardItem>>>
    snapshot(std::chrono::milliseconds timeLimit, size_t sizeLimit) {
        (void)timeLimit;
        std::vector<PasteboardItem> items;
        size_t total = 0;
        for (int index = 0; index < itemCount().value_or(0); ++index) {
            PasteboardItem copy;
            for (const std::string& type : types(index)) {
                if (auto data = dataForType(index, type)) {
                    total += data->size();
                    if (total > sizeLimit) {
                        co_return std::nullopt;
                    }
                    copy.setData(type, std::move(*data));
                }
            }
            items.push_back(std::move(copy)); // kept even when empty
        }
        co_return items;
    }

    // Completes once the reads above describe the pasteboard's current owner. A desktop whose
    // clipboard notices arrive through the event loop may still describe a previous owner for a moment
    // after another program wrote; call this before taking a snapshot.
    virtual QCoro::Task<> settle() { co_return; }
};

} // namespace quillet::platform
