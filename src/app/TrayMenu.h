#pragma once

#include <memory>

#include <QObject>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace quillet {

class AppModel;
class WindowOpener;

// Quillet's entry in the system tray: a symbol for what dictation is doing and the menu
//   the state's label · 設定を開く · はじめての設定（許可） · 終了
// with the place for the update items kept just before 終了 (updateItemsAnchor()).
//
// Without a tray on the desktop Quillet runs all the same; the log says once how to reach it.
// Main thread only; made by the shell after the controller, and kept for the life of the process.
class TrayMenu final : public QObject {
    Q_OBJECT

public:
    TrayMenu(AppModel& model, WindowOpener& opener, QObject* parent = nullptr);
    ~TrayMenu() override;

    QMenu& menu() { return *m_menu; }
    QSystemTrayIcon& trayIcon() { return *m_tray; }
    // The symbol shown now (one of the names menuIconName gives).
    const std::string& iconName() const { return m_iconName; }
    // The item the update items are inserted before.
    QAction* updateItemsAnchor() const { return m_quit; }

private:
    void refresh();

    AppModel& m_model;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    QAction* m_stateLabel = nullptr;
    QAction* m_quit = nullptr;
    std::string m_iconName;
};

} // namespace quillet
