#include "platform/PreferredLanguages.h"

#include <QLocale>
#include <QStringList>

namespace quillet::platform {

std::vector<std::string> preferredLanguages() {
    std::vector<std::string> out;
    const QLocale system = QLocale::system();
    // The C locale reports "C" (or "en-US" on some Qt builds) without the user asking for any language.
    if (system.language() == QLocale::C) {
        return out;
    }
    for (const QString& tag : system.uiLanguages()) {
        if (tag != QLatin1String("C")) {
            out.push_back(tag.toStdString());
        }
    }
    return out;
}

} // namespace quillet::platform
