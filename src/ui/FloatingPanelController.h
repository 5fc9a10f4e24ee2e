#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>

#include "dictation/FlowState.h"

namespace quillet {

class AppModel;
class DesktopNotifications;
class FloatingBarView;

// Owns the floating status bar and decides when it is on screen and where: it fades in when a
// dictation starts, stays while it runs and fades out when the controller rests again, or 1.0 s after
// a success and 2.5 s after a failure unless another state comes first. It is placed each time it comes
// back from hidden, on the screen under the mouse at that moment, and does not follow the mouse.
//
// Main thread only. Made once at launch with the controller it shows, which outlives it.
class FloatingPanelController final : public QObject {
    Q_OBJECT

public:
    // Creates the window, fully transparent and not on screen.
    explicit FloatingPanelController(AppModel& model, QObject* parent = nullptr);
    ~FloatingPanelController() override;

    // Starts following the controller's state; called once, right after construction.
    void show();

    FloatingBarView& panel() { return *m_panel; }
    // The window's opacity as the fades set it (0 to 1).
    double alpha() const { return m_alpha; }
    bool hidePending() const { return m_hideWork.isActive(); }
    DesktopNotifications& notifications() { return *m_notifications; }

signals:
    // The bar came on screen or left it.
    void visibilityChanged(bool onScreen);
    // A message too long for the bar was also sent as a desktop notification.
    void messageNotified(const QString& message);

private:
    void stateDidChange();
    void fadeIn();
    void fadeOut();
    void scheduleHide(std::chrono::milliseconds delay);
    void place();
    void fadeTo(double alpha, std::chrono::milliseconds duration);
    void fadeFinished();
    void setAlpha(double alpha);

    QPointer<AppModel> m_model;
    std::unique_ptr<FloatingBarView> m_panel;
    std::unique_ptr<DesktopNotifications> m_notifications;
    std::optional<FlowState> m_shownState;
    QTimer m_hideWork;
    QVariantAnimation m_fade;
    bool m_fadingOut = false;
    double m_alpha = 0;
};

} // namespace quillet
