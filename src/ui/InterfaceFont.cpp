#include "ui/InterfaceFont.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QStringList>

namespace quillet::InterfaceFont {

void useProportionalFont() {
    const QString proportional = QStringLiteral("IPAPGothic");
    if (!QFontDatabase::hasFamily(proportional)) {
        return;
    }
    QFont font = QApplication::font();
    const QString resolved = QFontInfo(font).family();
    QStringList families;
    if (resolved != QLatin1String("IPAGothic")) {
        families.append(resolved); // a proportional default keeps its Latin letters
    }
    families.append(proportional);
    font.setFamilies(families);
    QApplication::setFont(font);
}

} // namespace quillet::InterfaceFont
