#pragma once

#include <functional>

namespace quillet::platform {

// Notice that the machine is about to sleep. Without a way to learn it (no system bus, no login
// manager) nothing is ever reported. The handler runs on the main thread.
class SystemSleep {
public:
    virtual ~SystemSleep() = default;

    // Replaces any handler set before; an empty function removes it.
    virtual void setWillSleepHandler(std::function<void()> handler) = 0;
};

} // namespace quillet::platform
