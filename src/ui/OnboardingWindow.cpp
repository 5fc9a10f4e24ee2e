#include "OnboardingWindow.h"

#include "common/Localization.h"
#include "dictation/AppModel.h"
#include "platform/Permissions.h"

namespace quillet {

OnboardingWindow::OnboardingWindow(AppModel& model, platform::Permissions& permissions, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_permissions(permissions) {
    setWindowTitle(QString::fromStdString(localized("Quillet を使い始める")));
    setFixedWidth(560);
}

OnboardingWindow::~OnboardingWindow() = default;

} // namespace quillet
