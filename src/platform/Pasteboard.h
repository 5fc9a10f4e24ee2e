#pragma once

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

    // Completes once the reads above describe the pasteboard's current owner. A desktop whose
    // clipboard notices arrive through the event loop may still describe a previous owner for a moment
    // after another program wrote; call this before taking a snapshot.
    virtual QCoro::Task<> settle() { co_return; }
};

} // namespace quillet::platform
