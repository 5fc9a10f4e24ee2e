/*
 * Sets up Xlib once per process, threads before the error handler, and probes the server by
 * opening and closing a connection; the probe runs the set-up itself, so it may be called first.
 */
#include "platform/linux/x11/XSupport.h"

#include <mutex>

#include <X11/Xlib.h>

namespace quillet::platform {

namespace {
int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}
} // namespace

void prepareXlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(ignoreErrors);
    });
}

bool displayReachable() {
    prepareXlib();
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return false;
    }
    XCloseDisplay(display);
    return true;
}

} // namespace quillet::platform
