#pragma once

#include <optional>

#include <QObject>

#include "ui/SettingsSection.h"

namespace quillet {

class AppModel;

// The one place that opens the settings and first-run windows: the tray menu, a second start of the
// program and the launch sequence all ask it. It keeps the section selection, and will own the windows,
// each made once and reused. Until those windows exist in this build a request is written to the log
// and announced, so that what asked can be seen.
//
// Main thread only; one per process, kept by the shell.
class WindowOpener final : public QObject {
    Q_OBJECT

public:
    explicit WindowOpener(AppModel& model, QObject* parent = nullptr);

    // Selects `section` when one is given, then brings the settings window forward.
    void showSettings(std::optional<SettingsSection> section = std::nullopt);
    void showOnboarding();

    SettingsSectionSelection& settingsSection() { return m_settingsSection; }

signals:
    void settingsRequested();
    void onboardingRequested();

private:
    AppModel& m_model;
    SettingsSectionSelection m_settingsSection;
};

} // namespace quillet
