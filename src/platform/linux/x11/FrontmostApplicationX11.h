#pragma once

#include <memory>

#include "platform/FrontmostApplication.h"

namespace quillet::platform {

// The application of the active window (_NET_ACTIVE_WINDOW of the window manager, or the X input focus
// without one): its _NET_WM_PID, and WM_CLASS's class as bundle identifier and name. Owns its own X
// connection, guarded by a mutex, so any thread may ask.
class FrontmostApplicationX11 final : public FrontmostApplication {
public:
    FrontmostApplicationX11();
    ~FrontmostApplicationX11() override;

    std::optional<RunningApplication> frontmostApplication() override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace quillet::platform
