#include "platform/linux/x11/FrontmostApplicationX11.h"

#include "platform/linux/x11/XSupport.h"

#include <mutex>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quillet::platform {

namespace {

std::optional<unsigned long> cardinalProperty(Display* display, Window window, Atom property, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format, &count,
                           &remaining, &data) != Success) {
        return std::nullopt;
    }
    std::optional<unsigned long> result;
    if (data && actualType == type && format == 32 && count == 1) {
        result = *reinterpret_cast<unsigned long*>(data);
    }
    if (data) {
        XFree(data);
    }
    return result;
}

// Walks up from `window` (the X focus may be a child of the top-level) to the first window that names
// its client: one with WM_CLASS.
Window clientWindow(Display* display, Window window) {
    for (int depth = 0; window != None && depth < 16; ++depth) {
        XClassHint hint{};
        if (XGetClassHint(display, window, &hint)) {
            XFree(hint.res_name);
            XFree(hint.res_class);
            return window;
        }
        Window root = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count)) {
            return None;
        }
        if (children) {
            XFree(children);
        }
        if (parent == root) {
            return window;
        }
        window = parent;
    }
    return window;
}

} // namespace

struct FrontmostApplicationX11::Impl {
    std::mutex mutex;
    Display* display = nullptr;
};

FrontmostApplicationX11::FrontmostApplicationX11()
    : d(std::make_unique<Impl>()) {
    prepareXlib();
    d->display = XOpenDisplay(nullptr);
}

FrontmostApplicationX11::~FrontmostApplicationX11() {
    if (d->display) {
        XCloseDisplay(d->display);
    }
}

std::optional<RunningApplication> FrontmostApplicationX11::frontmostApplication() {
    std::lock_guard lock(d->mutex);
    Display* display = d->display;
    if (!display) {
        return std::nullopt;
    }
    // A window can vanish between the query and the reads; those reads then simply fail.
    const Window root = DefaultRootWindow(display);
    Window window = None;
    const Atom activeAtom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    if (auto active = cardinalProperty(display, root, activeAtom, XA_WINDOW)) {
        window = static_cast<Window>(*active);
    } else {
        int revert = 0;
        XGetInputFocus(display, &window, &revert);
        if (window == PointerRoot || window == root) {
            window = None;
        }
    }
    std::optional<RunningApplication> result;
    if (window != None) {
        window = clientWindow(display, window);
    }
    if (window != None) {
        RunningApplication application;
        const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
        if (auto pid = cardinalProperty(display, window, pidAtom, XA_CARDINAL)) {
            application.processIdentifier = static_cast<int32_t>(*pid);
        }
        XClassHint hint{};
        if (XGetClassHint(display, window, &hint)) {
            if (hint.res_class && *hint.res_class) {
                application.bundleIdentifier = std::string(hint.res_class);
                application.localizedName = std::string(hint.res_class);
            }
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        result = application;
    }
    XSync(display, False);
    return result;
}

} // namespace quillet::platform
