#pragma once

#include <string>
#include <string_view>

namespace quillet {

// One argument of a freedesktop.org desktop entry's Exec line, quoted as the freedesktop.org rules for
// desktop entries require and then escaped as a string value: the argument in double quotes, with ", `,
// $ and \ escaped by a backslash, % written as %%, and the backslashes doubled once more by the string
// escaping. Used for the login item's autostart entry and for the menu entry of a moved copy.
std::string desktopEntryExecArgument(std::string_view argument);

} // namespace quillet
