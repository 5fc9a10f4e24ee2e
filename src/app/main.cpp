#include <cstdio>
#include <string_view>

#include <QApplication>
#include <QLoggingCategory>
#include <QThreadPool>

#include "ApplicationShell.h"
#include "CommandLine.h"
#include "SingleInstance.h"
#include "TerminationSignals.h"
#include "common/AppIdentity.h"
#include "common/Logging.h"
#include "common/Version.h"
#include "dictation/AppModel.h"
#include "install/AppMover.h"
#include "install/AppcastUpdater.h"
#include "install/UpdaterModel.h"
#include "platform/linux/LinuxPlatform.h"
#include "storage/SettingsStore.h"
#include "ui/InstallAlertsMessageBox.h"
#include "ui/InterfaceFont.h"
#include "ui/UpdateWindow.h"

namespace {

// The appcast updater when this build names an update feed; otherwise one that never checks.
std::unique_ptr<quillet::SoftwareUpdater> makeSoftwareUpdater(quillet::platform::KeyValueStore& store) {
    if (std::string_view(quillet::kUpdateFeedUrl).empty()) {
        return std::make_unique<quillet::NullSoftwareUpdater>(&store);
    }
    quillet::AppcastUpdater::Configuration configuration;
    configuration.feedUrl = QUrl(QString::fromUtf8(quillet::kUpdateFeedUrl));
    configuration.publicKey = quillet::decodeUpdatePublicKey(quillet::kUpdatePublicKey);
    configuration.currentBuild = quillet::parseBuildNumber(quillet::kBuildNumber).value_or(0);
    configuration.currentShortVersion = quillet::kShortVersion;
    configuration.bundle = quillet::AppBundle::current();
    configuration.store = &store;
    configuration.driver = std::make_unique<quillet::UpdateWindow>();
    configuration.quit = [] { QCoreApplication::quit(); };
    return std::make_unique<quillet::AppcastUpdater>(std::move(configuration));
}

} // namespace

int main(int argc, char* argv[]) {
    // Answered before anything needs a display, so that any copy (an unpacked package, a portable
    // folder) can be asked what it is.
    switch (const quillet::CommandLine command = quillet::parseCommandLine({argv + 1, argv + argc});
            command.action) {
    case quillet::CommandLine::Action::help:
        std::fputs(quillet::commandLineUsage().c_str(), stdout);
        return 0;
    case quillet::CommandLine::Action::version:
        std::printf("Quillet %s (build %s)\n", quillet::kShortVersion, quillet::kBuildNumber);
        return 0;
    case quillet::CommandLine::Action::usageError:
        std::fprintf(stderr, "Quillet: %s\n\n%s", command.error.c_str(), quillet::commandLineUsage().c_str());
        return 2;
    case quillet::CommandLine::Action::run:
        break;
    }

    // Qt's X11 platform plugin ends the process with a long message of its own when there is no
    // display; say what is missing in one line instead, before Qt is asked for a window system.
    if (const std::optional<std::string> problem = quillet::platform::displayProblem()) {
        std::fprintf(stderr, "Quillet: %s\n", problem->c_str());
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(quillet::kApplicationName));
    QApplication::setOrganizationName(QString::fromLatin1(quillet::kApplicationName));
    QApplication::setDesktopFileName(QString::fromLatin1(quillet::kBundleIdentifier));
    quillet::InterfaceFont::useProportionalFont();
    // A menu-bar style utility: closing its windows must not end the process.
    QApplication::setQuitOnLastWindowClosed(false);
    // The end of a session (SIGTERM) quits like 終了 does, not in the middle of everything.
    const quillet::TerminationSignals termination;

    quillet::SingleInstance instance;
    if (instance.claim() == quillet::SingleInstance::Claim::alreadyRunning) {
        std::fprintf(stderr, "Quillet: Quillet は既に起動しています。\n");
        return 0;
    }

    // The platform owns the store (and keeps it past every facility that reads it).
    auto ownedStore = std::make_unique<quillet::SettingsStore>();
    quillet::SettingsStore& store = *ownedStore;
    quillet::platform::LinuxPlatformConfiguration configuration;
    configuration.speechRecognizerChoice = [&store](const std::string& localeIdentifier) {
        return store.speechRecognizerChoice(localeIdentifier);
    };
    configuration.languageModel = store.languageModelSetting();
    configuration.settingsFile = store.file().string();
    configuration.defaults = std::move(ownedStore);
    quillet::platform::Platform platform = quillet::platform::loadLinuxPlatform(std::move(configuration));
    for (const std::string& line : platform.missing) {
        qCWarning(lcApp, "%s", line.c_str());
    }

    // Whether this copy belongs in an applications folder, asked first once the event loop runs.
    quillet::InstallAlertsMessageBox installAlerts;
    quillet::AppMover::Services mover = quillet::AppMover::Services::forThisProcess(store, installAlerts);
    const auto movedAway = [&mover] { return quillet::AppMover::offerMoveIfNeeded(mover); };

    // Kept for the life of the process, after the platform it borrows from.
    quillet::AppModel model(platform);
    quillet::UpdaterModel updater(makeSoftwareUpdater(store));
    // The bar, the tray menu and the window opener; destroyed before the controller they observe.
    quillet::ApplicationShell shell(
        model, {.updater = &updater, .permissions = platform.permissions.get(), .movedAway = movedAway});
    QObject::connect(&instance, &quillet::SingleInstance::activated, &shell,
                     &quillet::ApplicationShell::reopen);
    shell.launch();
    const int status = app.exec();
    // The global pool's jobs (the recognizer's prewarm) use the platform: they end before it is torn
    // down, also when a termination signal quits during start-up.
    QThreadPool::globalInstance()->waitForDone();
    return status;
}
