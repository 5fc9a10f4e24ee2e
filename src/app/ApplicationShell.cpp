#include "ApplicationShell.h"

#include <QPointer>
#include <QTimer>

#include "TrayMenu.h"
#include "WindowOpener.h"
#include "common/Logging.h"
#include "dictation/AppModel.h"
#include "install/UpdaterModel.h"
#include "platform/Permissions.h"
#include "ui/FloatingPanelController.h"

namespace quillet {

ApplicationShell::ApplicationShell(AppModel& model, ShellServices services, QObject* parent)
    : QObject(parent)
    , m_model(model)
    , m_movedAway(std::move(services.movedAway))
    , m_ownUpdater(services.updater ? nullptr : std::make_unique<UpdaterModel>(nullptr))
    , m_ownPermissions(services.permissions ? nullptr : std::make_unique<platform::Permissions>())
    , m_updater(services.updater ? services.updater : m_ownUpdater.get())
    , m_permissions(services.permissions ? services.permissions : m_ownPermissions.get())
    , m_panel(std::make_unique<FloatingPanelController>(model))
    , m_opener(std::make_unique<WindowOpener>(model, *m_updater, *m_permissions))
    , m_tray(std::make_unique<TrayMenu>(model, *m_opener, *m_updater)) {
    m_panel->show();
    // The log keeps a line per state: what support asks for, and what the end-to-end checks read.
    connect(&model, &AppModel::stateChanged, this,
            [this] { qCInfo(lcApp, "state: %s", m_model.state().label().c_str()); });
}

ApplicationShell::~ApplicationShell() = default;

void ApplicationShell::launch() {
    // Once launching has finished, that is once the event loop runs; started at most once.
    if (m_launched) {
        return;
    }
    m_launched = true;
    QTimer::singleShot(0, this, &ApplicationShell::launchFinished);
}

void ApplicationShell::reopen() {
    qCInfo(lcApp, "another start of Quillet asked this one to show itself");
    m_opener->showSettings();
}

void ApplicationShell::launchFinished() {
    if (m_movedAway && m_movedAway()) {
        return;
    }
    m_model.start();
    const WordloomSettings& settings = m_model.settings();
    // Said once the hotkey is listened for: from here on a press of it starts a dictation.
    qCInfo(lcApp, "Quillet is running: hotkey %s, language %s, state %s",
           std::string(settings.hotkey.rawValue()).c_str(), std::string(settings.language.rawValue()).c_str(),
           m_model.state().label().c_str());
    emit started();
    if (m_model.showsOnboarding()) {
        QTimer::singleShot(kOnboardingDelay, m_opener.get(),
                           [opener = QPointer<WindowOpener>(m_opener.get())] {
                               if (opener) {
                                   opener->showOnboarding();
                               }
                           });
    }
}

} // namespace quillet
