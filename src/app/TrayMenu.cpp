#include "TrayMenu.h"

#include <QCoreApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include "WindowOpener.h"
#include "common/Localization.h"
#include "common/Logging.h"
#include "dictation/AppModel.h"
#include "install/UpdaterModel.h"
#include "ui/MenuIcon.h"

namespace quillet {

namespace {

QString ui(const char* japanese) {
    return QString::fromStdString(localized(japanese));
}

} // namespace

TrayMenu::TrayMenu(AppModel& model, WindowOpener& opener, UpdaterModel& updater, QObject* parent)
    : QObject(parent)
    , m_model(model)
    , m_updater(updater)
    , m_menu(std::make_unique<QMenu>())
    , m_tray(std::make_unique<QSystemTrayIcon>()) {
    m_stateLabel = m_menu->addAction(QString());
    m_stateLabel->setEnabled(false);
    m_menu->addSeparator();
    connect(m_menu->addAction(ui("設定を開く")), &QAction::triggered, &opener,
            [&opener] { opener.showSettings(); });
    connect(m_menu->addAction(ui("はじめての設定（許可）")), &QAction::triggered, &opener,
            [&opener] { opener.showOnboarding(); });
    m_menu->addSeparator();
    m_installUpdate = m_menu->addAction(ui("新しい版があります（入れる）"));
    connect(m_installUpdate, &QAction::triggered, &updater, [&updater] { updater.checkForUpdates(); });
    m_checkForUpdates = m_menu->addAction(ui("アップデートを確認…"));
    connect(m_checkForUpdates, &QAction::triggered, &updater, [&updater] { updater.checkForUpdates(); });
    m_quit = m_menu->addAction(ui("終了"));
    connect(m_quit, &QAction::triggered, this, [] { QCoreApplication::quit(); });

    m_tray->setContextMenu(m_menu.get());
    // A left click (or the panel's activation key) is the way in; the menu stays on the right button.
    connect(m_tray.get(), &QSystemTrayIcon::activated, &opener,
            [&opener](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger) {
                    opener.showSettings();
                }
            });
    connect(&model, &AppModel::stateChanged, this, &TrayMenu::refresh);
    connect(&updater, &UpdaterModel::updateWaitingChanged, this, &TrayMenu::refresh);
    connect(&updater, &UpdaterModel::canCheckChanged, this, &TrayMenu::refresh);
    refresh();
    m_tray->show();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        qCInfo(lcApp, "this desktop shows no system tray, so Quillet has no menu here: it keeps running, and "
                      "starting quillet again opens its settings");
    }
}

TrayMenu::~TrayMenu() = default;

void TrayMenu::refresh() {
    const FlowState& state = m_model.state();
    m_stateLabel->setText(QString::fromStdString(state.label()));
    m_tray->setToolTip(QString::fromStdString(localizedFormat("Quillet: %@", {state.label()})));
    m_installUpdate->setVisible(m_updater.updateWaiting());
    m_checkForUpdates->setEnabled(m_updater.canCheck());
    const std::string name = menuIconName(state, m_updater.updateWaiting());
    if (name != m_iconName) {
        m_iconName = name;
        m_tray->setIcon(menuIcon(name));
    }
}

} // namespace quillet
