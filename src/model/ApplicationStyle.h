#pragma once

#include <string>

#include "common/Values.h"

namespace quillet {

// Writing instructions and the polishing opt-out for one application, matched by its identifier.
struct ApplicationStyle {
    Uuid id = Uuid::random();
    std::string bundleIdentifier; // compared exactly (case-sensitive)
    std::string applicationName;
    std::string instruction;
    bool skipsPolishing = false;

    bool operator==(const ApplicationStyle&) const = default;
};

} // namespace quillet
