#include "ui/FloatingPanelController.h"

#include <vector>

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include "dictation/AppModel.h"
#include "ui/DesktopNotifications.h"
#include "ui/FloatingBarRules.h"
#include "ui/FloatingBarView.h"
#include "ui/X11WindowHints.h"

namespace quillet {

namespace Rules = FloatingBarRules;

FloatingPanelController::FloatingPanelController(AppModel& model, QObject* parent)
    : QObject(parent)
    , m_model(&model)
    , m_panel(std::make_unique<FloatingBarView>(model))
    , m_notifications(std::make_unique<DesktopNotifications>()) {
    m_panel->setWindowOpacity(0);
    m_hideWork.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the display times are exact.
    m_hideWork.setTimerType(Qt::PreciseTimer);
    connect(&m_hideWork, &QTimer::timeout, this, &FloatingPanelController::fadeOut);
    connect(&m_fade, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { setAlpha(value.toDouble()); });
    connect(&m_fade, &QVariantAnimation::finished, this, &FloatingPanelController::fadeFinished);
}

FloatingPanelController::~FloatingPanelController() = default;

void FloatingPanelController::show() {
    // The model notifies on every assignment; only a different state moves the bar. The context object
    // ends the connection with this controller, and m_model guards against a controller gone first.
    connect(m_model, &AppModel::stateChanged, this, &FloatingPanelController::stateDidChange);
    connect(m_model, &AppModel::partialTextChanged, this, [this] { m_panel->contentChanged(); });
    connect(m_model, &AppModel::assetInstallationChanged, this, [this] { m_panel->contentChanged(); });
    stateDidChange();
}

void FloatingPanelController::stateDidChange() {
    if (!m_model) {
        return;
    }
    const FlowState state = m_model->state();
    if (m_shownState == state) {
        return;
    }
    m_shownState = state;
    m_panel->contentChanged();
    // A result the bar cuts short can still be read in full, for as long as the desktop keeps it.
    if ((state.isSuccess() || state.isFailure()) && !m_panel->showsWholeMessage()) {
        const QString message = m_panel->fullMessage();
        if (m_notifications->notify(message)) {
            emit messageNotified(message);
        }
    }
    m_hideWork.stop();
    const Rules::StateReaction reaction = Rules::reactionTo(state);
    if (!reaction.visible) {
        fadeOut();
        return;
    }
    fadeIn();
    if (reaction.hideAfter) {
        scheduleHide(*reaction.hideAfter);
    }
}

void FloatingPanelController::fadeIn() {
    const bool wasHidden = !m_panel->isVisible() || m_alpha < Rules::kHiddenOpacity;
    if (wasHidden) {
        m_panel->setOpaqueCapsule(!X11WindowHints::compositingManagerRunning());
        place();
    }
    if (!m_panel->isVisible()) {
        m_panel->show();
        X11WindowHints::passInputThrough(*m_panel);
        emit visibilityChanged(true);
    }
    // Normal windows raised since may cover it; it is put back on top without being activated.
    m_panel->raise();
    m_panel->startAnimation();
    fadeTo(1, Rules::kFadeIn);
}

void FloatingPanelController::fadeOut() {
    fadeTo(0, Rules::kFadeOut);
    m_fadingOut = true;
}

void FloatingPanelController::scheduleHide(std::chrono::milliseconds delay) {
    m_hideWork.start(delay);
}

void FloatingPanelController::place() {
    std::vector<Rules::ScreenArea> screens;
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (primary) {
        screens.push_back({primary->geometry(), primary->availableGeometry()});
    }
    for (const QScreen* screen : QGuiApplication::screens()) {
        if (screen != primary) {
            screens.push_back({screen->geometry(), screen->availableGeometry()});
        }
    }
    if (const std::optional<QPoint> origin = Rules::panelOrigin(QCursor::pos(), screens, m_panel->size())) {
        m_panel->move(*origin);
    }
}

void FloatingPanelController::fadeTo(double alpha, std::chrono::milliseconds duration) {
    m_fade.stop();
    m_fadingOut = false;
    m_fade.setStartValue(m_alpha);
    m_fade.setEndValue(alpha);
    m_fade.setDuration(static_cast<int>(duration.count()));
    m_fade.start();
}

void FloatingPanelController::fadeFinished() {
    // A fade-in started meanwhile has stopped this fade and raised the opacity: the bar then stays.
    if (!m_fadingOut || !m_model || m_alpha >= Rules::kHiddenOpacity) {
        return;
    }
    m_fadingOut = false;
    if (m_panel->isVisible()) {
        m_panel->hide();
        m_panel->stopAnimation();
        emit visibilityChanged(false);
    }
}

void FloatingPanelController::setAlpha(double alpha) {
    m_alpha = alpha;
    m_panel->setWindowOpacity(alpha);
}

} // namespace quillet
