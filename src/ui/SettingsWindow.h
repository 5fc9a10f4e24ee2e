#pragma once

#include <QWidget>

#include "ui/SettingsSection.h"

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QStackedWidget;

namespace quillet {

class AppModel;
class SettingsApplicationsPage;
class SettingsDictionaryPage;
class SettingsGeneralPage;
class SettingsHistoryPage;
class UpdaterModel;

// The settings window: a sidebar of the five sections and a grouped form for the selected one. Every
// edit goes straight to the controller's settings; nothing here is saved by the window itself. The
// window follows the controller's settings as they change from elsewhere, leaving alone a field the
// user is typing in, and keeps the sidebar and the shared selection the same both ways.
//
// Main thread only. Made once by the window opener and reused; closing only hides it. Borrows the
// controller, the selection and the update checker, which outlive it.
class SettingsWindow final : public QWidget {
    Q_OBJECT

public:
    SettingsWindow(AppModel& model, SettingsSectionSelection& selection, UpdaterModel& updater,
                   QWidget* parent = nullptr);
    ~SettingsWindow() override;

    // The search text of the history section.
    QString historyQuery() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showSelection();
    void showSettings();

    AppModel& m_model;
    SettingsSectionSelection& m_selection;
    UpdaterModel& m_updater;
    QListWidget* m_sidebar = nullptr;
    QLabel* m_title = nullptr;
    QStackedWidget* m_pages = nullptr;
    SettingsGeneralPage* m_general = nullptr;
    SettingsDictionaryPage* m_dictionary = nullptr;
    QPlainTextEdit* m_customInstructions = nullptr;
    SettingsApplicationsPage* m_applications = nullptr;
    SettingsHistoryPage* m_history = nullptr;
};

} // namespace quillet
