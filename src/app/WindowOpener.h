#pragma once

#include <memory>
#include <optional>

#include <QObject>

#include "ui/SettingsSection.h"

namespace quillet {

class AppModel;
class OnboardingWindow;
class SettingsWindow;
class UpdaterModel;

namespace platform {
class Permissions;
}

// The one place that opens the settings and first-run windows: the tray menu, a second start of the
// program and the launch sequence all ask it. It keeps the section selection and owns the windows,
// each made on first use and reused: closing one only hides it, and the next request shows the same
// window with its state, the selected section included.
//
// Main thread only; one per process, kept by the shell.
class WindowOpener final : public QObject {
    Q_OBJECT

public:
    WindowOpener(AppModel& model, UpdaterModel& updater, platform::Permissions& permissions,
                 QObject* parent = nullptr);
    ~WindowOpener() override;

    // Selects `section` when one is given, then brings the settings window forward.
    void showSettings(std::optional<SettingsSection> section = std::nullopt);
    void showOnboarding();

    SettingsSectionSelection& settingsSection() { return m_settingsSection; }
    // The windows once made; null before their first request.
    SettingsWindow* settingsWindow() const { return m_settings.get(); }
    OnboardingWindow* onboardingWindow() const { return m_onboarding.get(); }

signals:
    void settingsRequested();
    void onboardingRequested();

private:
    AppModel& m_model;
    UpdaterModel& m_updater;
    platform::Permissions& m_permissions;
    SettingsSectionSelection m_settingsSection;
    std::unique_ptr<SettingsWindow> m_settings;
    std::unique_ptr<OnboardingWindow> m_onboarding;
};

} // namespace quillet
