#pragma once

#include <string_view>

namespace quillet::platform {

// Short feedback sounds by name ("Tink": recording started, "Pop": finalization started). Returns at
// once; a sound that cannot be found or played is skipped silently. Main thread.
class Sounds {
public:
    virtual ~Sounds() = default;

    virtual void play(std::string_view name) = 0;
};

} // namespace quillet::platform
