#pragma once

#include <memory>

#include "platform/Pasteboard.h"

namespace quillet::platform {

// The X11 CLIPBOARD selection (or the PRIMARY selection, which terminals without a clipboard
// shortcut paste with Shift+Insert) through Qt's clipboard. It holds at most one item: the current owner's
// targets as MIME types, minus the selection protocol's pseudo-targets and the image form Qt
// synthesizes. The change count moves on our own writes and whenever another client takes ownership
// (Qt reports those through XFixes; the count also asks the server whether we still own the selection,
// so a foreign write is seen even before Qt has processed its notice). Main thread only.
class PasteboardX11 final : public Pasteboard {
public:
    enum class Selection { clipboard, primary };

    explicit PasteboardX11(Selection selection = Selection::clipboard);
    ~PasteboardX11() override;

    std::optional<int> itemCount() override;
    std::vector<std::string> types(int item) override;
    std::optional<Bytes> dataForType(int item, const std::string& type) override;
    void clearContents() override;
    void setString(const std::string& text) override;
    void writeObjects(const std::vector<PasteboardItem>& items) override;
    int64_t changeCount() override;
    int64_t textReads() override;
    QCoro::Task<> settle() override;
    // Another program's contents are read on a thread of its own, over an X connection of its own.
    QCoro::Task<std::optional<std::vector<PasteboardItem>>> snapshot(std::chrono::milliseconds timeLimit,
                                                                     size_t sizeLimit) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace quillet::platform
