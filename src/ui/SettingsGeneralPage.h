#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QPushButton;
class QSpinBox;

namespace quillet {

class AppModel;
class UpdaterModel;

// The settings window's "一般" section: the dictation key, recognition (with the microphone),
// polishing, history, login start and updates, each control bound to one field. Writes go through the
// controller so that its change handling runs; the page shows whatever the controller holds after each
// change.
//
// Main thread only; borrows the controller and the update checker, which outlive it.
class SettingsGeneralPage final : public QWidget {
public:
    SettingsGeneralPage(AppModel& model, UpdaterModel& updater, QWidget* parent = nullptr);

    void showSettings();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showUpdater();
    void showMicrophones();
    void showMicrophone();

    AppModel& m_model;
    UpdaterModel& m_updater;
    QCheckBox* m_automaticallyChecks = nullptr;
    QPushButton* m_checkNow = nullptr;
    QComboBox* m_hotkey = nullptr;
    QComboBox* m_language = nullptr;
    QComboBox* m_microphone = nullptr;
    QCheckBox* m_playSounds = nullptr;
    QCheckBox* m_polishing = nullptr;
    QCheckBox* m_spokenPunctuation = nullptr;
    QSpinBox* m_skipBelow = nullptr;
    QDoubleSpinBox* m_polishingTimeout = nullptr;
    QCheckBox* m_deepContext = nullptr;
    QDoubleSpinBox* m_restoreDelay = nullptr;
    QCheckBox* m_history = nullptr;
    QCheckBox* m_launchAtLogin = nullptr;
};

} // namespace quillet
