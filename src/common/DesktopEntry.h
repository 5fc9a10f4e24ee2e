#pragma once

#include <string>
#include <string_view>

namespace quillet {

// One argument of a freedesktop.org desktop entry's Exec line, quoted as the freedesktop.org rules for
// desktop entries require and then escaped as a string value: the argument in double quotes, with ", `,
// $ and \ escaped by a backslash, % written as %%, and the backslashes doubled once more by the string
// escaping. Used for the login item's autostart entry and for the menu entry of a moved copy.
std::string desktopEntryExecArgument(std::string_view argument);

// True for an absolute path that every reader of an Exec line takes as it is, unquoted: the desktop
// entry parsers (GLib, KDE), and the `sh -c` that some session starters hand the raw value to. Only
// ASCII letters, digits and "/._+,:@-", and valid UTF-8 beyond ASCII (a folder named in Japanese)
// are allowed: no white space, no quotes, no "$`\%~;&|<>()*?![]{}#=" and no control characters.
bool desktopEntryPlainPath(std::string_view path);

} // namespace quillet
