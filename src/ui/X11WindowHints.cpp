#include "ui/X11WindowHints.h"

#include <string>

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shapeconst.h>

namespace quillet::X11WindowHints {
namespace {

Display* x11Display() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

} // namespace

void markAsNotification(QWidget& window) {
    // Qt's xcb backend reads this property when it writes _NET_WM_WINDOW_TYPE, and puts the types named
    // here before the one it derives from the window flags (a tooltip), so the property survives every
    // later show. 0x800 is its "notification" type.
    window.winId();
    if (QWindow* handle = window.windowHandle()) {
        handle->setProperty("_q_xcb_wm_window_type", 0x000800);
    }
    Display* display = x11Display();
    if (!display) {
        return;
    }
    // Written directly as well, for the window that exists already.
    const Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    const Atom notification = XInternAtom(display, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False);
    XChangeProperty(display, static_cast<Window>(window.winId()), type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&notification), 1);
    XFlush(display);
}

void passInputThrough(QWidget& window) {
    Display* display = x11Display();
    int eventBase = 0;
    int errorBase = 0;
    if (!display || !XFixesQueryExtension(display, &eventBase, &errorBase)) {
        return;
    }
    const XserverRegion empty = XFixesCreateRegion(display, nullptr, 0);
    XFixesSetWindowShapeRegion(display, static_cast<Window>(window.winId()), ShapeInput, 0, 0, empty);
    XFixesDestroyRegion(display, empty);
    XFlush(display);
}

bool compositingManagerRunning() {
    Display* display = x11Display();
    if (!display) {
        return true; // not X11: the windowing system composites
    }
    // A compositing manager owns the selection _NET_WM_CM_S<screen> (EWMH).
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    const Atom selection = XInternAtom(display, name.c_str(), False);
    return XGetSelectionOwner(display, selection) != None;
}

} // namespace quillet::X11WindowHints
