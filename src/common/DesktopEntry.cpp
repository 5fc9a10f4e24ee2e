/*
 * Turns a program argument into text for an Exec line, and tests whether a path can stand there
 * without quotes. The two functions share no state and do not call each other. Quoting takes two
 * passes over the whole argument, because a reader undoes the string escapes first and the quoting
 * second.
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
        case '\\':
            quoted += "\\\\";
            break;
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
    // Runs over the finished quoted text, so the backslashes added above are doubled too: $
    // becomes \$ and then \\$, and a single backslash ends up as four.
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

bool desktopEntryPlainPath(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    for (size_t i = 0; i < path.size();) {
        // Unsigned, since a plain char may be negative and would then miss the byte ranges below.
        const auto c = static_cast<unsigned char>(path[i]);
        const bool plainAscii = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '/' || c == '.' || c == '_' || c == '+' || c == ',' || c == ':' ||
                                c == '@' || c == '-';
        if (plainAscii) {
            ++i;
            continue;
        }
        // A whole UTF-8 sequence of two to four bytes, none of which a shell reads as special.
        const size_t length = c >= 0xC2 && c <= 0xDF   ? 2
                              : c >= 0xE0 && c <= 0xEF ? 3
                              : c >= 0xF0 && c <= 0xF4 ? 4
                                                       : 0;
        // Zero marks a byte that cannot start a sequence, such as a stray continuation byte; the
        // length test keeps path[i + k] inside the view.
        if (length == 0 || i + length > path.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(path[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

} // namespace quillet
