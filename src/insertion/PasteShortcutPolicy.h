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

// Whether the target is a terminal emulator that binds no key to pasting the clipboard and no
// accessibility either (xterm, rxvt-unicode): Control+Shift+V reaches its program as ^V (quote the
// next key). It pastes the primary selection with Shift+Insert. Matched by application, without case.
bool pastesPrimarySelection(const std::optional<std::string>& bundleIdentifier);

} // namespace quillet::PasteShortcutPolicy
