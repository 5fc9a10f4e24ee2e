/*
 * Looks up a text for the user's language and fills its placeholders in one left-to-right pass.
 * Translation comes first, so the key is the unfilled template and a translation may reorder its
 * arguments with numbered placeholders. Inserted arguments are not scanned again, so a % inside
 * one stays as it is.
 */
#include "common/Localization.h"

#include <QCoreApplication>
#include <QString>

namespace quillet {

std::string localized(std::string_view japaneseText) {
    // c_str() needs a terminating null, which a string_view does not promise.
    const std::string key(japaneseText);
    // translate() returns the source text when no translator knows it, which is exactly the fallback
    // we want; it also works before a QCoreApplication exists.
    return QCoreApplication::translate("Quillet", key.c_str()).toStdString();
}

std::string formatPlaceholders(std::string_view format, const std::vector<std::string>& arguments) {
    std::string out;
    out.reserve(format.size() + 16);
    size_t nextSequential = 0;
    for (size_t i = 0; i < format.size();) {
        if (format[i] != '%' || i + 1 >= format.size()) {
            out += format[i++];
            continue;
        }
        if (format[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        if (format[i + 1] == '@') {
            if (nextSequential < arguments.size()) {
                out += arguments[nextSequential++];
            } else {
                out += "%@";
            }
            i += 2;
            continue;
        }
        // Positional form: %<digits>$@
        size_t j = i + 1;
        size_t position = 0;
        // At most three digits are read, so position stays below 1000. For "%12$@", j stops at the
        // $ with position 12 and five characters are consumed; nextSequential does not move.
        while (j < format.size() && format[j] >= '0' && format[j] <= '9' && j - i <= 3) {
            position = position * 10 + size_t(format[j] - '0');
            ++j;
        }
        if (j > i + 1 && j + 1 < format.size() && format[j] == '$' && format[j + 1] == '@') {
            if (position >= 1 && position <= arguments.size()) {
                out += arguments[position - 1];
            } else {
                out.append(format.substr(i, j + 2 - i));
            }
            i = j + 2;
            continue;
        }
        // Not a placeholder: only the % is copied, and what follows is read afresh.
        out += format[i++];
    }
    return out;
}

std::string localizedFormat(std::string_view japaneseFormat, const std::vector<std::string>& arguments) {
    return formatPlaceholders(localized(japaneseFormat), arguments);
}

} // namespace quillet
