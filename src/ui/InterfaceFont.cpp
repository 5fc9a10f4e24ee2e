#include "ui/InterfaceFont.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QStringList>

namespace quillet::InterfaceFont {

void useProportionalFont() {
    // Qt lists the family under the name fontconfig gives for the locale: "IPA Pゴシック" under
    // ja_JP, "IPAPGothic" elsewhere.
    QString proportional;
    for (const QString& name : {QStringLiteral("IPAPGothic"), QStringLiteral("IPA Pゴシック")}) {
        if (QFontDatabase::hasFamily(name)) {
            proportional = name;
            break;
        }
    }
    if (proportional.isEmpty()) {
        return;
    }
    QFont font = QApplication::font();
    // Asked of the letters, not of the name: fontconfig names the family in the locale's language
    // ("IPAゴシック" under ja_JP).
    const QFontMetricsF metrics(font);
    const bool fixedLatin =
        metrics.horizontalAdvance(QLatin1Char('i')) == metrics.horizontalAdvance(QLatin1Char('W'));
    QStringList families;
    if (!fixedLatin) {
        families.append(QFontInfo(font).family()); // a proportional default keeps its Latin letters
    }
    families.append(proportional);
    font.setFamilies(families);
    QApplication::setFont(font);
}

} // namespace quillet::InterfaceFont
