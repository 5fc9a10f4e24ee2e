// A clipboard owner that misbehaves on purpose, for the paste tests: it owns CLIPBOARD with
// <types> types of <size> bytes each and answers TARGETS at once, but each data request only after
// <delay-ms> (-1: never). With --activate <title> it first activates the window with that title, as if
// the user moved the focus while the clipboard was being copied.
//   quillet_clipboardowner <types> <size> <delay-ms> [--activate <title>]
// Prints "ready" once it owns the clipboard, "asked" at the first data request; runs until its
// standard input closes.
#include <poll.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Goes through the window list that the window manager keeps on the root window and returns the
// first exact title match. Gives None when nothing matches or there is no such list.
Window findWindow(Display* display, const std::string& title) {
    Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // A missing property still counts as Success but leaves data null, hence both tests. The
    // length is in 32-bit units, so at most 1024 windows are read.
    if (XGetWindowProperty(display, DefaultRootWindow(display), clientList, 0, 1024, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) != Success ||
        !data) {
        return None;
    }
    Window found = None;
    for (unsigned long i = 0; i < count && found == None; ++i) {
        // Xlib delivers format 32 items as C longs, even where a long has 64 bits, so they can be
        // read directly as Window values.
        Window window = reinterpret_cast<Window*>(data)[i];
        char* name = nullptr;
        if (XFetchName(display, window, &name) && name) {
            if (title == name)
                found = window;
            XFree(name);
        }
    }
    XFree(data);
    return found;
}

// Asks the window manager to activate the window. The request is only flushed, not awaited, so the
// focus may move after this returns.
void activate(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2; // from a pager: not subject to focus-stealing prevention
    event.xclient.data.l[1] = CurrentTime;
    // Sent to the root window with the substructure masks, since that is where a window manager
    // listens for such requests.
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XFlush(display);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return 2;
    const int typeCount = std::atoi(argv[1]);
    const long size = std::atol(argv[2]);
    const int delayMs = std::atoi(argv[3]);
    std::string activateTitle;
    if (argc >= 6 && std::string(argv[4]) == "--activate")
        activateTitle = argv[5];

    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 1;
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom targets = XInternAtom(display, "TARGETS", False);
    std::vector<Atom> types;
    for (int i = 0; i < typeCount; ++i)
        types.push_back(
            XInternAtom(display, ("application/x-quillet-slow-" + std::to_string(i)).c_str(), False));
    XSetSelectionOwner(display, clipboard, window, CurrentTime);
    XSync(display, False);
    // XSetSelectionOwner reports no result, so reading the owner back is the way to learn whether
    // the claim succeeded before announcing it.
    if (XGetSelectionOwner(display, clipboard) != window)
        return 1;
    std::printf("ready\n");
    // Output to a pipe is buffered, and a test waiting for this line would not see it without the
    // flush.
    std::fflush(stdout);

    const std::string payload(static_cast<size_t>(size), 'q');
    bool asked = false;
    for (;;) {
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Xlib may already have read events into its own queue, for example during the round trips
        // of findWindow. The socket then shows nothing to read, and polling first could sleep on a
        // waiting request.
        if (XPending(display) == 0) {
            ::poll(fds, 2, -1);
            // Also set on hang-up. Input is read only to notice its end; its bytes are dropped.
            if (fds[1].revents) {
                char buffer[256];
                if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                    return 0;
            }
            // Waking up does not mean a whole event is there, and XNextEvent would block without
            // watching standard input.
            if (XPending(display) == 0)
                continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != SelectionRequest)
            continue;
        const XSelectionRequestEvent& request = event.xselectionrequest;
        // The answer repeats the fields of the request, by which the requestor matches it to what
        // it asked for.
        XEvent answer{};
        answer.xselection.type = SelectionNotify;
        answer.xselection.requestor = request.requestor;
        answer.xselection.selection = request.selection;
        answer.xselection.target = request.target;
        answer.xselection.time = request.time;
        answer.xselection.property = request.property;
        // With 2 types the list holds three atoms: the types ending in 0 and 1, then TARGETS
        // itself.
        if (request.target == targets) {
            std::vector<Atom> offered = types;
            offered.push_back(targets);
            XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(offered.data()),
                            static_cast<int>(offered.size()));
        } else {
            // Reported before the delay, so that a test can act while the requestor is still
            // waiting. The focus change happens in that same gap, and only for the first data
            // request.
            if (!asked) {
                asked = true;
                std::printf("asked\n");
                std::fflush(stdout);
                if (!activateTitle.empty()) {
                    if (Window other = findWindow(display, activateTitle))
                        activate(display, other);
                }
            }
            // The requestor gets no notification at all, while the loop goes on answering TARGETS.
            if (delayMs < 0)
                continue; // never answers
            ::usleep(static_cast<useconds_t>(delayMs) * 1000);
            // The sleep above holds up the whole loop, so requests are served one after another:
            // two of them with a delay of 300 ms take about 600 ms, and a TARGETS request arriving
            // meanwhile waits too.
            XChangeProperty(display, request.requestor, request.property, request.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(payload.data()),
                            static_cast<int>(payload.size()));
        }
        // Must follow the property write, because the requestor reads the property as soon as it
        // is notified.
        XSendEvent(display, request.requestor, False, 0, &answer);
        XFlush(display);
    }
}
