#include "platform/linux/x11/PasteboardX11.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include <QClipboard>
#include <QFuture>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QPromise>
#include <QStringList>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "common/Async.h"
#include "common/Logging.h"
#include "platform/linux/x11/XSupport.h"

namespace quillet::platform {

namespace {

bool isPseudoType(const QString& type) {
    static const QStringList pseudo{QStringLiteral("TARGETS"), QStringLiteral("MULTIPLE"),
                                    QStringLiteral("TIMESTAMP"), QStringLiteral("SAVE_TARGETS"),
                                    QStringLiteral("application/x-qt-image")};
    return pseudo.contains(type);
}

// The clipboard as another X client reads it: TARGETS, then each target's data (INCR transfers
// included), on a connection of its own, so that it can run on any thread and give up at `deadline`.
// Target names become the MIME types Qt would show: the legacy text targets read as text/plain.
struct ForeignRead {
    bool whole = false;
    std::vector<std::pair<std::string, Bytes>> entries;
    std::string why; // when not whole
};

class SelectionReader {
public:
    SelectionReader(const char* selection, std::chrono::steady_clock::time_point deadline, size_t sizeLimit)
        : m_deadline(deadline)
        , m_sizeLimit(sizeLimit) {
        m_display = XOpenDisplay(nullptr);
        if (m_display) {
            m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
            XSelectInput(m_display, m_window, PropertyChangeMask);
            m_clipboard = XInternAtom(m_display, selection, False);
            m_property = XInternAtom(m_display, "QUILLET_SNAPSHOT", False);
            m_incr = XInternAtom(m_display, "INCR", False);
        }
    }
    ~SelectionReader() {
        if (m_display) {
            XDestroyWindow(m_display, m_window);
            XCloseDisplay(m_display);
        }
    }

    ForeignRead read() {
        ForeignRead result;
        if (!m_display) {
            result.why = "no display";
            return result;
        }
        if (XGetSelectionOwner(m_display, m_clipboard) == None) {
            result.whole = true; // an empty clipboard
            return result;
        }
        Bytes targetList;
        if (!convert(XInternAtom(m_display, "TARGETS", False), targetList, result.why)) {
            return result;
        }
        std::vector<std::string> names;
        const size_t count = targetList.size() / sizeof(uint32_t);
        for (size_t i = 0; i < count; ++i) {
            uint32_t atom = 0;
            std::memcpy(&atom, targetList.data() + i * sizeof(uint32_t), sizeof atom);
            char* name = atom ? XGetAtomName(m_display, atom) : nullptr;
            if (name) {
                names.emplace_back(name);
                XFree(name);
            }
        }
        const bool hasPlainText = std::find(names.begin(), names.end(), "text/plain") != names.end();
        bool haveText = false;
        for (const std::string& name : names) {
            static const std::set<std::string> skipped{
                "TARGETS",          "MULTIPLE",        "TIMESTAMP", "SAVE_TARGETS", "DELETE",
                "INSERT_SELECTION", "INSERT_PROPERTY", "PIXMAP",    "BITMAP",       "application/x-qt-image"};
            static const std::set<std::string> legacyText{"UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT",
                                                          "text/plain;charset=utf-8"};
            if (skipped.count(name)) {
                continue;
            }
            std::string type = name;
            if (legacyText.count(name)) {
                // One text/plain, from the owner's own text/plain when it offers one, else the first
                // UTF-8 form it offers.
                if (hasPlainText || haveText ||
                    (name != "UTF8_STRING" && name != "text/plain;charset=utf-8")) {
                    continue;
                }
                type = "text/plain";
            }
            Bytes data;
            std::string why;
            if (!convert(XInternAtom(m_display, name.c_str(), False), data, why)) {
                if (why == "refused") {
                    continue; // the owner offers the type but has nothing for it: as Qt, leave it out
                }
                result.why = name + ": " + why;
                return result;
            }
            haveText = haveText || type == "text/plain";
            result.entries.emplace_back(std::move(type), std::move(data));
        }
        result.whole = true;
        return result;
    }

private:
    // Waits for an event on our window matching `wanted`, until the deadline.
    template <typename Match> bool waitFor(XEvent& event, Match wanted) {
        for (;;) {
            while (XPending(m_display) > 0) {
                XNextEvent(m_display, &event);
                if (wanted(event)) {
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                m_deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd descriptor{ConnectionNumber(m_display), POLLIN, 0};
            ::poll(&descriptor, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        }
    }

    bool takeProperty(Bytes& out, Atom& type, std::string& why) {
        unsigned long items = 0, after = 0;
        int format = 0;
        unsigned char* data = nullptr;
        // The size first, so that contents over the limit are never copied.
        if (XGetWindowProperty(m_display, m_window, m_property, 0, 0, False, AnyPropertyType, &type, &format,
                               &items, &after, &data) != Success) {
            why = "unreadable";
            return false;
        }
        XFree(data);
        if (m_total + after > m_sizeLimit) {
            why = "larger than " + std::to_string(m_sizeLimit) + " bytes in all";
            return false;
        }
        if (XGetWindowProperty(m_display, m_window, m_property, 0, static_cast<long>((after + 3) / 4), True,
                               AnyPropertyType, &type, &format, &items, &after, &data) != Success) {
            why = "unreadable";
            return false;
        }
        if (format == 32) {
            // Xlib hands 32-bit items as longs.
            for (unsigned long i = 0; i < items; ++i) {
                const auto value = static_cast<uint32_t>(reinterpret_cast<unsigned long*>(data)[i]);
                out.append(reinterpret_cast<const char*>(&value), sizeof value);
            }
        } else {
            out.append(reinterpret_cast<const char*>(data), items * static_cast<unsigned long>(format / 8));
        }
        XFree(data);
        m_total += out.size();
        return true;
    }

    bool convert(Atom target, Bytes& out, std::string& why) {
        XConvertSelection(m_display, m_clipboard, target, m_property, m_window, CurrentTime);
        XFlush(m_display);
        XEvent event;
        if (!waitFor(event, [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == m_window;
            })) {
            why = "no answer in time";
            return false;
        }
        if (event.xselection.property == None) {
            why = "refused";
            return false;
        }
        Atom type = None;
        Bytes first;
        if (!takeProperty(first, type, why)) {
            return false;
        }
        if (type != m_incr) {
            out = std::move(first);
            return true;
        }
        // INCR: the owner writes one chunk at a time, each after we deleted the previous one; an empty
        // chunk ends it.
        for (;;) {
            if (!waitFor(event, [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == m_window &&
                           e.xproperty.atom == m_property && e.xproperty.state == PropertyNewValue;
                })) {
                why = "no answer in time";
                return false;
            }
            Bytes chunk;
            if (!takeProperty(chunk, type, why)) {
                return false;
            }
            if (chunk.empty()) {
                return true;
            }
            out += chunk;
        }
    }

    std::chrono::steady_clock::time_point m_deadline;
    size_t m_sizeLimit;
    size_t m_total = 0;
    Display* m_display = nullptr;
    Window m_window = None;
    Atom m_clipboard = None;
    Atom m_property = None;
    Atom m_incr = None;
};

std::function<ForeignRead()>
foreignReadJob(const char* selection, std::chrono::steady_clock::time_point deadline, size_t sizeLimit) {
    return
        [selection, deadline, sizeLimit] { return SelectionReader(selection, deadline, sizeLimit).read(); };
}

// The text we place, counting the times it is handed out. Qt asks the data of a foreign requestor's
// conversion through retrieveData; our own reads go through PasteboardX11::dataForType, which
// does not count.
class CountedMimeData final : public QMimeData {
public:
    explicit CountedMimeData(std::shared_ptr<std::atomic<int64_t>> reads)
        : m_reads(std::move(reads)) {}

    QByteArray readUncounted(const QString& type) const {
        m_uncounted = true;
        QByteArray bytes = data(type);
        m_uncounted = false;
        return bytes;
    }

protected:
    QVariant retrieveData(const QString& type, QMetaType preferred) const override {
        if (!m_uncounted) {
            ++*m_reads;
        }
        return QMimeData::retrieveData(type, preferred);
    }

private:
    std::shared_ptr<std::atomic<int64_t>> m_reads;
    mutable bool m_uncounted = false; // main thread only, like the clipboard
};

} // namespace

struct PasteboardX11::Impl {
    QClipboard* clipboard = QGuiApplication::clipboard();
    QClipboard::Mode mode = QClipboard::Clipboard;
    const char* selectionName = "CLIPBOARD";
    std::shared_ptr<std::atomic<int64_t>> reads = std::make_shared<std::atomic<int64_t>>(0);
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

    bool qtOwns() const {
        return mode == QClipboard::Selection ? clipboard->ownsSelection() : clipboard->ownsClipboard();
    }

    void noteOwnWrite() {
        weOwn = qtOwns();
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
        if (!qtOwns() || (display && currentOwner() != ourOwner)) {
            weOwn = false;
            ++count;
        }
    }
};

PasteboardX11::PasteboardX11(Selection selection)
    : d(std::make_unique<Impl>()) {
    if (selection == Selection::primary) {
        d->mode = QClipboard::Selection;
        d->selectionName = "PRIMARY";
    }
    prepareXlib();
    d->display = XOpenDisplay(nullptr);
    if (d->display) {
        d->clipboardAtom = XInternAtom(d->display, d->selectionName, False);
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
    d->weOwn = d->qtOwns();
    d->ourOwner = d->weOwn ? d->currentOwner() : None;
    d->changed =
        QObject::connect(d->clipboard, &QClipboard::changed, [impl = d.get()](QClipboard::Mode mode) {
            if (mode != impl->mode) {
                return;
            }
            if (impl->qtOwns()) {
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
    const QMimeData* data = d->clipboard->mimeData(d->mode);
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
    const QMimeData* data = d->clipboard->mimeData(d->mode);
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
    const QMimeData* data = d->clipboard->mimeData(d->mode);
    const QString format = QString::fromStdString(type);
    if (item != 0 || !data || !data->hasFormat(format)) {
        return std::nullopt;
    }
    const auto* ours = dynamic_cast<const CountedMimeData*>(data);
    const QByteArray bytes = ours ? ours->readUncounted(format) : data->data(format);
    return Bytes(bytes.constData(), static_cast<size_t>(bytes.size()));
}

void PasteboardX11::clearContents() {
    d->noteForeignWrite();
    d->clipboard->clear(d->mode);
    d->weOwn = false;
    ++d->count;
}

void PasteboardX11::setString(const std::string& text) {
    d->noteForeignWrite();
    auto* data = new CountedMimeData(d->reads);
    data->setText(QString::fromStdString(text));
    d->clipboard->setMimeData(data, d->mode);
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
    d->clipboard->setMimeData(data, d->mode);
    d->noteOwnWrite();
}

int64_t PasteboardX11::textReads() {
    return d->reads->load();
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

QCoro::Task<std::optional<std::vector<PasteboardItem>>>
PasteboardX11::snapshot(std::chrono::milliseconds timeLimit, size_t sizeLimit) {
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    // Our own contents are read in-process; Qt's blocking reads of another owner's are not used,
    // since they hold the main loop up to five seconds per type.
    if (d->weOwn && d->qtOwns() && (!d->display || d->currentOwner() == d->ourOwner)) {
        std::vector<PasteboardItem> items;
        size_t total = 0;
        PasteboardItem copy;
        for (const std::string& type : types(0)) {
            if (auto data = dataForType(0, type)) {
                total += data->size();
                if (total > sizeLimit) {
                    co_return std::nullopt;
                }
                copy.setData(type, std::move(*data));
            }
        }
        if (!copy.entries.empty()) {
            items.push_back(std::move(copy));
        }
        co_return items;
    }
    QFuture<ForeignRead> reading = onThreadOfItsOwn(foreignReadJob(d->selectionName, deadline, sizeLimit));
    ForeignRead read = co_await reading;
    if (!read.whole) {
        qCWarning(lcInsertion, "The clipboard could not be copied whole (%s); it will not be restored",
                  read.why.c_str());
        co_return std::nullopt;
    }
    std::vector<PasteboardItem> items;
    if (!read.entries.empty()) {
        PasteboardItem item;
        item.entries = std::move(read.entries);
        items.push_back(std::move(item));
    }
    co_return items;
}

int64_t PasteboardX11::changeCount() {
    d->noteForeignWrite();
    return d->count;
}

} // namespace quillet::platform
