#include <QApplication>
#include <QLoggingCategory>
#include <QSettings>

#include "common/AppIdentity.h"
#include "dictation/FlowState.h"
#include "storage/WordloomSettings.h"

Q_LOGGING_CATEGORY(lcApp, "org.quillet.Quillet.app", QtInfoMsg)

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(quillet::kApplicationName));
    QApplication::setOrganizationName(QString::fromLatin1(quillet::kApplicationName));
    QApplication::setDesktopFileName(QString::fromLatin1(quillet::kBundleIdentifier));
    // A menu-bar style utility: closing its windows must not end the process.
    QApplication::setQuitOnLastWindowClosed(false);

    QSettings defaults;
    const QByteArray stored = defaults.value(QStringLiteral("settings")).toByteArray();
    const quillet::WordloomSettings settings = quillet::WordloomSettings::load(
        stored.isNull() ? std::nullopt : std::optional<quillet::Bytes>(stored.toStdString()));

    qCInfo(lcApp, "Quillet is running: hotkey %s, language %s, state %s",
           std::string(settings.hotkey.rawValue()).c_str(), std::string(settings.language.rawValue()).c_str(),
           quillet::FlowState::idle().label().c_str());
    return app.exec();
}
