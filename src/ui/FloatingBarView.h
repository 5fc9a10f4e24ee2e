#pragma once

#include <QElapsedTimer>
#include <QFont>
#include <QImage>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include "ui/FloatingBarRules.h"

namespace quillet {

class AppModel;

// The floating status bar's window and drawing: a capsule with the state's indicator and message, read
// from the controller's observable values at each paint. It is a top-level window that never takes the
// focus and lets every pointer event through to the window below; FloatingPanelController decides when
// it shows and where.
//
// Main thread only. Borrows the controller, which outlives it.
class FloatingBarView final : public QWidget {
    Q_OBJECT

public:
    explicit FloatingBarView(const AppModel& model);

    // Without a compositing manager a window cannot be translucent: the capsule is then drawn opaque
    // and the window shaped to it, so that no dark corners show around it.
    void setOpaqueCapsule(bool opaque);
    bool opaqueCapsule() const { return m_opaque; }

    // The 30 fps animation runs only while the bar is on screen, so a hidden bar costs nothing. On a
    // restart the steps missed meanwhile are caught up (the bars settle as if it had kept running).
    void startAnimation();
    void stopAnimation();
    bool animating() const { return m_tick.isActive(); }
    const FloatingBarRules::BarAnimation& animation() const { return m_animation; }

    // The capsule and the message as they are drawn now.
    QRectF capsule() const;
    QString shownMessage() const;
    // The message the state gives, before it is cut to the bar's width.
    QString fullMessage() const;
    // Whether the bar shows the whole message (nothing cut off).
    bool showsWholeMessage() const;

    // The content changed (state or live transcript): the capsule's width may follow.
    void contentChanged();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void tick();
    void updateShape();
    const QImage& shadowFor(const QRectF& capsule);

    void updateAccessibleName();

    const AppModel& m_model;
    QString m_accessibleName;
    FloatingBarRules::BarAnimation m_animation;
    QTimer m_tick;
    QElapsedTimer m_stoppedFor;
    QFont m_font;
    bool m_opaque = false;
    QRectF m_shapedCapsule;
    QImage m_shadow;
    QRectF m_shadowCapsule;
};

} // namespace quillet
