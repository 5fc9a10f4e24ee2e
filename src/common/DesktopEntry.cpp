/*
 * Turns one argument into a double-quoted word for a desktop entry's Exec line, in two passes:
 * quoting first, then string escaping over the result.
 */
#include "common/DesktopEntry.h"

namespace quillet {

std::string desktopEntryExecArgument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        switch (c) {
        case '"':
        case '`':
        case '$':
            quoted += '\\';
            quoted += c;
            break;
        // Doubled here and again in the second pass, so one backslash ends as four, while a$b ends
        // as "a\\$b".
        case '\\':
            quoted += "\\\\";
            break;
        // A single percent sign would start a field code; 50% becomes "50%%".
        case '%':
            quoted += "%%";
            break;
        default:
            quoted += c;
        }
    }
    quoted += '"';
    // The string escaping of the value, applied on top of the quoting rule.
    std::string value;
    for (char c : quoted) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value += c;
        }
    }
    return value;
}

} // namespace quillet
