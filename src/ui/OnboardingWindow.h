#pragma once

#include <QWidget>

namespace quillet {

class AppModel;

namespace platform {
class Permissions;
}

// The first-run window: what Quillet needs from this desktop, each row checked again every second,
// a way to grant or reach each one, a live check of the dictation key, and 完了.
//
// Main thread only. Made once by the window opener and reused; closing only hides it.
class OnboardingWindow final : public QWidget {
    Q_OBJECT

public:
    OnboardingWindow(AppModel& model, platform::Permissions& permissions, QWidget* parent = nullptr);
    ~OnboardingWindow() override;

private:
    AppModel& m_model;
    platform::Permissions& m_permissions;
};

} // namespace quillet
