#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillet::platform {

struct RunningApplication {
    int32_t processIdentifier = 0;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
};

// The workspace's view of which application receives keystrokes. Callable from any thread.
class FrontmostApplication {
public:
    virtual ~FrontmostApplication() = default;
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // The applications with a window on the desktop now, one entry per bundle identifier, by name (the
    // settings window offers them for per-application styles). Empty where windows cannot be listed.
    virtual std::vector<RunningApplication> runningApplications() { return {}; }
};

} // namespace quillet::platform
