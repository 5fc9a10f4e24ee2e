#pragma once

#include <memory>

#include <QObject>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace quillet {

class AppModel;
class UpdaterModel;
class WindowOpener;

// Quillet's entry in the system tray: a symbol for what dictation is doing and the menu
//   the state's label · 設定を開く · はじめての設定（許可） · 新しい版があります（入れる） (only while an
//   update waits) · アップデートを確認… (disabled while no check can start) · 終了
//
// Without a tray on the desktop Quillet runs all the same; the log says once how to reach it.
// Main thread only; made by the shell after the controller, and kept for the life of the process.
class TrayMenu final : public QObject {
    Q_OBJECT

public:
    TrayMenu(AppModel& model, WindowOpener& opener, UpdaterModel& updater, QObject* parent = nullptr);
    ~TrayMenu() override;

    QMenu& menu() { return *m_menu; }
    QSystemTrayIcon& trayIcon() { return *m_tray; }
    // The symbol shown now (one of the names menuIconName gives).
    const std::string& iconName() const { return m_iconName; }
    QAction* installUpdateItem() const { return m_installUpdate; }
    QAction* checkForUpdatesItem() const { return m_checkForUpdates; }

private:
    void refresh();

    AppModel& m_model;
    UpdaterModel& m_updater;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    QAction* m_stateLabel = nullptr;
    QAction* m_installUpdate = nullptr;
    QAction* m_checkForUpdates = nullptr;
    QAction* m_quit = nullptr;
    std::string m_iconName;
};

} // namespace quillet
