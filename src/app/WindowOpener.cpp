#include "WindowOpener.h"

#include "common/Logging.h"
#include "dictation/AppModel.h"

namespace quillet {

WindowOpener::WindowOpener(AppModel& model, QObject* parent)
    : QObject(parent)
    , m_model(model) {}

void WindowOpener::showSettings(std::optional<SettingsSection> section) {
    if (section) {
        m_settingsSection.setValue(*section);
    }
    qCInfo(lcApp, "the settings window was asked for; this build has no settings window yet");
    emit settingsRequested();
}

void WindowOpener::showOnboarding() {
    qCInfo(lcApp, "the first-run window was asked for; this build has no first-run window yet");
    emit onboardingRequested();
}

} // namespace quillet
