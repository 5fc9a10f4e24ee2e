#pragma once

#include <memory>

#include "platform/FrontmostApplication.h"

namespace quillet::platform {

// The application of the active window (_NET_ACTIVE_WINDOW of the window manager, or the X input focus
// without one): its _NET_WM_PID, WM_CLASS's class as bundle identifier, and as name the localized Name
// of its desktop entry (found by the GTK application id, StartupWMClass or the WM_CLASS, in the XDG
// data directories as they were at construction, for the locale of LC_ALL/LC_MESSAGES/LANG), or the
// class without one. Owns its own X connection, guarded by a mutex, so any thread may ask.
class FrontmostApplicationX11 final : public FrontmostApplication {
public:
    FrontmostApplicationX11();
    ~FrontmostApplicationX11() override;

    std::optional<RunningApplication> frontmostApplication() override;
    // The clients of the window manager's _NET_CLIENT_LIST, named as the frontmost one is.
    std::vector<RunningApplication> runningApplications() override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace quillet::platform
