#include "SettingsWindow.h"

#include "common/Localization.h"
#include "dictation/AppModel.h"
#include "install/UpdaterModel.h"

namespace quillet {

SettingsWindow::SettingsWindow(AppModel& model, SettingsSectionSelection& selection, UpdaterModel& updater,
                               QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_selection(selection)
    , m_updater(updater) {
    setWindowTitle(QString::fromStdString(localized("Quillet 設定")));
    setMinimumSize(760, 520);
}

SettingsWindow::~SettingsWindow() = default;

} // namespace quillet
