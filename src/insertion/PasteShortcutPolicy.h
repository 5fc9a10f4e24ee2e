#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillet::PasteShortcutPolicy {

// Whether the target pastes with Shift+Command-V (Shift+Control+V here) rather than Command-V:
// terminal emulators read Control+V as a control character for the program they run. A target is a
// terminal when accessibility says so (`isTerminal`), or when its application is one of the known
// terminal emulators (most expose no accessibility); `bundleIdentifier` is matched without case.
bool usesTerminalPaste(bool isTerminal, const std::optional<std::string>& bundleIdentifier);

} // namespace quillet::PasteShortcutPolicy
