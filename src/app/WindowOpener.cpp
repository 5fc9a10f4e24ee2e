/*
 * Creates the settings and first-run windows on demand and brings the same ones forward on later
 * requests. Creation and centring happen only while the pointer is null; showing, raising and
 * emitting the signal happen on every request.
 */
#include "WindowOpener.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "dictation/AppModel.h"
#include "install/UpdaterModel.h"
#include "platform/Permissions.h"
#include "ui/OnboardingWindow.h"
#include "ui/SettingsWindow.h"

namespace quillet {

namespace {

// Centred on the screen under the mouse the first time; where the user left it afterwards.
void centre(QWidget& window) {
    // Sized first, because the centring below depends on the frame's width and height.
    window.adjustSize();
    const QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen != nullptr) {
        // With an available area of 1920x1040 at (0,0) and a frame of 800x600, the top left corner
        // lands at (560,220).
        QRect frame = window.frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window.move(frame.topLeft());
    }
}

void bringForward(QWidget& window) {
    window.show();
    window.raise();
    window.activateWindow();
}

} // namespace

WindowOpener::WindowOpener(AppModel& model, UpdaterModel& updater, platform::Permissions& permissions,
                           QObject* parent)
    : QObject(parent)
    , m_model(model)
    , m_updater(updater)
    , m_permissions(permissions) {}

WindowOpener::~WindowOpener() = default;

void WindowOpener::showSettings(std::optional<SettingsSection> section) {
    // Set before the window may be created, so a new one is handed the selection already made;
    // without a section the previous one stays.
    if (section) {
        m_settingsSection.setValue(*section);
    }
    if (!m_settings) {
        m_settings = std::make_unique<SettingsWindow>(m_model, m_settingsSection, m_updater);
        centre(*m_settings);
    }
    bringForward(*m_settings);
    emit settingsRequested();
}

void WindowOpener::showOnboarding() {
    if (!m_onboarding) {
        m_onboarding = std::make_unique<OnboardingWindow>(m_model, m_permissions);
        centre(*m_onboarding);
    }
    bringForward(*m_onboarding);
    emit onboardingRequested();
}

} // namespace quillet
