#pragma once

#include <QWidget>

#include "ui/SettingsSection.h"

namespace quillet {

class AppModel;
class UpdaterModel;

// The settings window: a sidebar of the five sections and a grouped form for the selected one. Every
// edit goes straight to the controller's settings; nothing here is saved by the window itself.
//
// Main thread only. Made once by the window opener and reused; closing only hides it. Borrows the
// controller, the selection and the update checker, which outlive it.
class SettingsWindow final : public QWidget {
    Q_OBJECT

public:
    SettingsWindow(AppModel& model, SettingsSectionSelection& selection, UpdaterModel& updater,
                   QWidget* parent = nullptr);
    ~SettingsWindow() override;

private:
    AppModel& m_model;
    SettingsSectionSelection& m_selection;
    UpdaterModel& m_updater;
};

} // namespace quillet
