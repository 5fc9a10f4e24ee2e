#pragma once

#include <string>

namespace quillet {

// The refusals of an insertion. Each is decided before the pasteboard is touched, so each leaves the
// pasteboard exactly as it was.
enum class PasteError {
    notTrusted,
    secureField,
    targetChanged,
};

// The user-facing (localized) description.
std::string description(PasteError error);

} // namespace quillet
