#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
};

} // namespace quillet::platform
