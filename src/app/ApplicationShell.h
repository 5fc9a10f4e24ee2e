#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QObject>

namespace quillet {

class AppModel;
class FloatingPanelController;
class TrayMenu;
class UpdaterModel;
class WindowOpener;

namespace platform {
class Permissions;
}

// What the shell borrows besides the controller; an empty field gets a stand-in the shell owns (no
// update checker, nothing to ask of the desktop, nothing to move), which is what the tests use.
struct ShellServices {
    UpdaterModel* updater = nullptr;
    platform::Permissions* permissions = nullptr;
    // The install-location check, run first when launching has finished; true when it moved or
    // replaced the program, which then starts nothing here.
    std::function<bool()> movedAway;
};

// What the user sees of Quillet, made around the one controller: the floating status bar, the window
// opener and the tray menu, and the launch sequence. Constructing it creates the bar and lets it follow
// the controller at once; launchFinished(), run from the event loop once it turns, starts the
// controller and, on a first run, opens the first-run window 0.6 s later.
//
// Main thread only; one per process, kept until exit, destroyed before the controller it borrows.
class ApplicationShell final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kOnboardingDelay{600};

    explicit ApplicationShell(AppModel& model, ShellServices services = {}, QObject* parent = nullptr);
    ~ApplicationShell() override;

    // Queues the launch sequence on the event loop; called once.
    void launch();
    // A second start of the program asked this one to show itself.
    void reopen();

    WindowOpener& windowOpener() { return *m_opener; }
    FloatingPanelController& floatingPanel() { return *m_panel; }
    TrayMenu& trayMenu() { return *m_tray; }
    UpdaterModel& updater() { return *m_updater; }

signals:
    // The controller has started and the hotkey is listened for.
    void started();

private:
    void launchFinished();

    AppModel& m_model;
    std::function<bool()> m_movedAway;
    std::unique_ptr<UpdaterModel> m_ownUpdater;
    std::unique_ptr<platform::Permissions> m_ownPermissions;
    UpdaterModel* m_updater;
    platform::Permissions* m_permissions;
    std::unique_ptr<FloatingPanelController> m_panel;
    std::unique_ptr<WindowOpener> m_opener;
    std::unique_ptr<TrayMenu> m_tray;
    bool m_launched = false;
};

} // namespace quillet
