#include "platform/linux/x11/PasteboardX11.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QStringList>

#include <qcoro/qcorotimer.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "platform/linux/x11/XSupport.h"

namespace quillet::platform {

namespace {

bool isPseudoType(const QString& type) {
    static const QStringList pseudo{QStringLiteral("TARGETS"), QStringLiteral("MULTIPLE"),
                                    QStringLiteral("TIMESTAMP"), QStringLiteral("SAVE_TARGETS"),
                                    QStringLiteral("application/x-qt-image")};
    return pseudo.contains(type);
}

} // namespace

struct PasteboardX11::Impl {
    QClipboard* clipboard = QGuiApplication::clipboard();
    int64_t count = 0;
    bool weOwn = false;
    QMetaObject::Connection changed;
    // A connection of our own to ask the server who owns the selection right now: Qt learns of a new
    // owner only when its event queue gets to the notice, which can be after the new owner has
    // already answered us on another channel (the accessibility bus).
    Display* display = nullptr;
    Atom clipboardAtom = None;
    Window ourOwner = None;
    // Qt caches a foreign owner's list of types until its event queue reaches the owner-change
    // notice, and until then describes the previous owner (even one that is the same window writing
    // again). Our own connection counts the notices the server sent about other programs' writes;
    // Qt's changed signal counts the ones Qt has handled. When the two agree, Qt is up to date.
    int xfixesEventBase = 0;
    Window qtWindow = None; // the window Qt owns the clipboard with, once we have written
    int64_t foreignNoticesSent = 0;
    int64_t foreignNoticesHandled = 0;

    void drainNotices() {
        if (!display || !xfixesEventBase) {
            return;
        }
        XSync(display, False); // every notice sent before now is in our queue
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == xfixesEventBase + XFixesSelectionNotify) {
                const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
                if (qtWindow == None || notice.owner != qtWindow) {
                    ++foreignNoticesSent;
                }
            }
        }
    }

    Window currentOwner() const { return display ? XGetSelectionOwner(display, clipboardAtom) : None; }

    void noteOwnWrite() {
        weOwn = clipboard->ownsClipboard();
        ourOwner = weOwn ? currentOwner() : None;
        if (weOwn) {
            qtWindow = ourOwner;
        }
        ++count;
    }

    void noteForeignWrite() {
        if (!weOwn) {
            return;
        }
        if (!clipboard->ownsClipboard() || (display && currentOwner() != ourOwner)) {
            weOwn = false;
            ++count;
        }
    }
};

PasteboardX11::PasteboardX11()
    : d(std::make_unique<Impl>()) {
    prepareXlib();
    d->display = XOpenDisplay(nullptr);
    if (d->display) {
        d->clipboardAtom = XInternAtom(d->display, "CLIPBOARD", False);
        int errorBase = 0;
        if (XFixesQueryExtension(d->display, &d->xfixesEventBase, &errorBase)) {
            XFixesSelectSelectionInput(d->display, DefaultRootWindow(d->display), d->clipboardAtom,
                                       XFixesSetSelectionOwnerNotifyMask |
                                           XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
            XSync(d->display, False);
        } else {
            d->xfixesEventBase = 0;
        }
    }
    d->weOwn = d->clipboard->ownsClipboard();
    d->ourOwner = d->weOwn ? d->currentOwner() : None;
    d->changed =
        QObject::connect(d->clipboard, &QClipboard::changed, [impl = d.get()](QClipboard::Mode mode) {
            if (mode != QClipboard::Clipboard) {
                return;
            }
            if (impl->clipboard->ownsClipboard()) {
                return; // our own writes are counted where they are made
            }
            ++impl->foreignNoticesHandled;
            impl->weOwn = false;
            ++impl->count;
        });
}

PasteboardX11::~PasteboardX11() {
    QObject::disconnect(d->changed);
    if (d->display) {
        XCloseDisplay(d->display);
    }
}

std::optional<int> PasteboardX11::itemCount() {
    const QMimeData* data = d->clipboard->mimeData(QClipboard::Clipboard);
    if (!data) {
        return std::nullopt;
    }
    for (const QString& format : data->formats()) {
        if (!isPseudoType(format)) {
            return 1;
        }
    }
    return 0;
}

std::vector<std::string> PasteboardX11::types(int item) {
    std::vector<std::string> result;
    const QMimeData* data = d->clipboard->mimeData(QClipboard::Clipboard);
    if (item != 0 || !data) {
        return result;
    }
    for (const QString& format : data->formats()) {
        if (!isPseudoType(format)) {
            result.push_back(format.toStdString());
        }
    }
    return result;
}

std::optional<Bytes> PasteboardX11::dataForType(int item, const std::string& type) {
    const QMimeData* data = d->clipboard->mimeData(QClipboard::Clipboard);
    const QString format = QString::fromStdString(type);
    if (item != 0 || !data || !data->hasFormat(format)) {
        return std::nullopt;
    }
    const QByteArray bytes = data->data(format);
    return Bytes(bytes.constData(), static_cast<size_t>(bytes.size()));
}

void PasteboardX11::clearContents() {
    d->noteForeignWrite();
    d->clipboard->clear(QClipboard::Clipboard);
    d->weOwn = false;
    ++d->count;
}

void PasteboardX11::setString(const std::string& text) {
    d->noteForeignWrite();
    auto* data = new QMimeData;
    data->setText(QString::fromStdString(text));
    d->clipboard->setMimeData(data, QClipboard::Clipboard);
    d->noteOwnWrite();
}

void PasteboardX11::writeObjects(const std::vector<PasteboardItem>& items) {
    d->noteForeignWrite();
    // X11 has one item; the first carries the restored data. Writing nothing leaves the clipboard
    // as cleared.
    if (items.empty() || items.front().entries.empty()) {
        return;
    }
    auto* data = new QMimeData;
    for (const auto& [type, bytes] : items.front().entries) {
        data->setData(QString::fromStdString(type),
                      QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    }
    d->clipboard->setMimeData(data, QClipboard::Clipboard);
    d->noteOwnWrite();
}

QCoro::Task<> PasteboardX11::settle() {
    // Give the event loop a moment to handle the owner-change notice; bounded, since a notice that
    // never comes must not stop the paste.
    d->drainNotices();
    for (int attempt = 0; attempt < 50 && d->foreignNoticesHandled < d->foreignNoticesSent; ++attempt) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }
    // Qt may skip a notice it considers its own; start the next comparison from here.
    d->foreignNoticesHandled = d->foreignNoticesSent =
        std::max(d->foreignNoticesHandled, d->foreignNoticesSent);
}

int64_t PasteboardX11::changeCount() {
    d->noteForeignWrite();
    return d->count;
}

} // namespace quillet::platform
