#include "ui/FloatingBarView.h"

#include <algorithm>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QBitmap>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "dictation/AppModel.h"
#include "ui/Palette.h"
#include "ui/X11WindowHints.h"

namespace quillet {

namespace Rules = FloatingBarRules;
using Kind = FlowState::Kind;

namespace {

// The indicator's content is centred in its frame and may overflow it, as the level bars do (9 bars
// of 3 with gaps of 3 are 51 wide in a 44 or 22 frame).
void drawLevelBars(QPainter& painter, QPointF centre, const Rules::BarAnimation& animation) {
    constexpr double width = 3;
    constexpr double spacing = 3;
    constexpr int count = Rules::BarAnimation::kBarCount;
    const double total = count * width + (count - 1) * spacing;
    painter.setPen(Qt::NoPen);
    painter.setBrush(BarStyle::wave());
    for (int i = 0; i < count; ++i) {
        const double height = Rules::barHeight(animation.bars[i]);
        const QRectF bar(centre.x() - total / 2 + i * (width + spacing), centre.y() - height / 2, width,
                         height);
        painter.drawRoundedRect(bar, width / 2, width / 2);
    }
}

void drawPulsingDots(QPainter& painter, QPointF centre, double phase) {
    constexpr double diameter = 6;
    constexpr double spacing = 5;
    // 3 * 6 + 2 * 5 = 28, so the dots reach 3 pixels past a 22 wide frame on either side, into the
    // padding.
    const double total = 3 * diameter + 2 * spacing;
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < 3; ++i) {
        painter.setBrush(Wa::withOpacity(BarStyle::wave(), Rules::dotOpacity(phase, i)));
        painter.drawEllipse(QRectF(centre.x() - total / 2 + i * (diameter + spacing),
                                   centre.y() - diameter / 2, diameter, diameter));
    }
}

// A bold check mark the size of a 14 px glyph.
void drawCheckmark(QPainter& painter, QPointF centre) {
    QPen pen(BarStyle::success(), 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    // With a brush set, Qt would fill the open path as if it were closed.
    painter.setBrush(Qt::NoBrush);
    QPainterPath path;
    path.moveTo(centre + QPointF(-5.5, 0.5));
    path.lineTo(centre + QPointF(-1.8, 4.5));
    path.lineTo(centre + QPointF(5.5, -5.0));
    painter.drawPath(path);
}

// A filled warning triangle with its exclamation mark cut out, the size of a 13 px glyph.
void drawWarning(QPainter& painter, QPointF centre) {
    QPainterPath triangle;
    triangle.moveTo(centre + QPointF(0, -6.5));
    triangle.lineTo(centre + QPointF(7.2, 6.0));
    triangle.lineTo(centre + QPointF(-7.2, 6.0));
    triangle.closeSubpath();
    QPainterPath mark;
    mark.addRoundedRect(QRectF(centre.x() - 0.9, centre.y() - 2.6, 1.8, 5.0), 0.9, 0.9);
    mark.addEllipse(QRectF(centre.x() - 1.0, centre.y() + 3.0, 2.0, 2.0));
    // The pen also strokes the edge of the cut-out and narrows it by 0.6 per side: the 1.8 wide
    // bar shows 0.6 of background. A much wider pen would close the mark.
    painter.setPen(QPen(BarStyle::failure(), 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(BarStyle::failure());
    painter.drawPath(triangle.subtracted(mark));
}

// The bar on the accessibility bus: a notification (not the filler a plain widget is) whose name is
// the state and whose description is the message in full. Screen readers speak a notification's name
// when it changes; the widget reports each change of its accessible name.
class FloatingBarAccessible final : public QAccessibleWidget {
public:
    explicit FloatingBarAccessible(QWidget* view)
        : QAccessibleWidget(view, QAccessible::Notification) {}
};

QAccessibleInterface* floatingBarAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String(FloatingBarView::staticMetaObject.className()) && object != nullptr &&
        object->isWidgetType()) {
        return new FloatingBarAccessible(static_cast<QWidget*>(object));
    }
    return nullptr;
}

} // namespace

FloatingBarView::FloatingBarView(const AppModel& model)
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
                           Qt::NoDropShadowWindowHint)
    , m_model(model) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Quillet"));
    setFixedSize(Rules::kPanelSize);
    m_font = QApplication::font();
    m_font.setPixelSize(static_cast<int>(Rules::kMessageFontPixels));
    m_font.setWeight(QFont::Medium);
    X11WindowHints::markAsNotification(*this);
    X11WindowHints::passInputThrough(*this);
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(floatingBarAccessible);
        return true;
    }();
    (void)accessibleInstalled;
    updateAccessibleName();

    m_tick.setTimerType(Qt::PreciseTimer);
    m_tick.setInterval(1000 / Rules::kFramesPerSecond);
    connect(&m_tick, &QTimer::timeout, this, &FloatingBarView::tick);
}

void FloatingBarView::setOpaqueCapsule(bool opaque) {
    if (opaque == m_opaque) {
        return;
    }
    m_opaque = opaque;
    // Forgets the last masked outline. Otherwise a later return to opaque mode with the same
    // capsule would be taken for unchanged and get no mask.
    m_shapedCapsule = {};
    if (!opaque) {
        clearMask();
        X11WindowHints::passInputThrough(*this);
    }
    updateShape();
    update();
}

void FloatingBarView::startAnimation() {
    if (m_tick.isActive()) {
        return;
    }
    // The clock is invalid until the first stop, so a first start keeps the initial bars.
    if (m_stoppedFor.isValid()) {
        // Beyond 90 steps the bars have settled to within a thousandth of their rest.
        const qint64 missed = std::min<qint64>(90, m_stoppedFor.elapsed() * Rules::kFramesPerSecond / 1000);
        // After 2 s hidden this replays 60 idle steps; after ten minutes it is still 90. The phase
        // moves on with them.
        for (qint64 i = 0; i < missed; ++i) {
            m_animation = Rules::advance(m_animation, Kind::idle, 0);
        }
    }
    m_tick.start();
}

void FloatingBarView::stopAnimation() {
    m_tick.stop();
    m_stoppedFor.start();
}

QRectF FloatingBarView::capsule() const {
    const QString text = shownMessage();
    // A width of 0 makes capsuleRect() drop the gap after the indicator as well.
    const double width = text.isEmpty() ? 0 : QFontMetricsF(m_font).horizontalAdvance(text);
    return Rules::capsuleRect(Rules::indicatorWidth(m_model.state().kind), width);
}

QString FloatingBarView::fullMessage() const {
    return QString::fromStdString(
        Rules::message(m_model.state(), m_model.partialText(), m_model.preparingPercent()));
}

QString FloatingBarView::shownMessage() const {
    const Qt::TextElideMode side =
        Rules::elisionFor(m_model.state(), m_model.partialText()) == Rules::Elision::head ? Qt::ElideLeft
                                                                                          : Qt::ElideRight;
    return QFontMetricsF(m_font).elidedText(fullMessage(), side, Rules::kMessageMaximumWidth);
}

bool FloatingBarView::showsWholeMessage() const {
    return shownMessage() == fullMessage();
}

void FloatingBarView::contentChanged() {
    updateShape();
    updateAccessibleName();
    update();
}

void FloatingBarView::updateAccessibleName() {
    const QString name = QString::fromStdString(Rules::accessibleName(m_model.state()));
    if (name == m_accessibleName) {
        return;
    }
    m_accessibleName = name;
    // The description first: a screen reader that reads it on the name's change finds the new one.
    setAccessibleDescription(fullMessage());
    setAccessibleName(name); // tells assistive technology (a name-changed event)
}

void FloatingBarView::tick() {
    // Level and phase do not affect the capsule's outline, so a tick repaints without touching the
    // mask.
    m_animation = Rules::advance(m_animation, m_model.state().kind, m_model.level());
    update();
}

void FloatingBarView::updateShape() {
    if (!m_opaque) {
        return;
    }
    const QRectF shape = capsule();
    if (shape == m_shapedCapsule) {
        return;
    }
    // Remembered so that new text which leaves the outline as it was, such as a short one within
    // the minimum width, does not rebuild the mask.
    m_shapedCapsule = shape;
    QBitmap mask(size());
    mask.fill(Qt::color0);
    QPainter painter(&mask);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::color1);
    painter.drawRoundedRect(shape, shape.height() / 2, shape.height() / 2);
    // The painter has to let go of the bitmap before it is handed on as the mask.
    painter.end();
    setMask(mask);
    // A new bounding shape would give the window its input shape back.
    X11WindowHints::passInputThrough(*this);
}

const QImage& FloatingBarView::shadowFor(const QRectF& capsule) {
    // Drawn once per capsule width: the soft layers cost more than the whole rest of a frame.
    if (capsule == m_shadowCapsule && !m_shadow.isNull()) {
        return m_shadow;
    }
    m_shadowCapsule = capsule;
    const qreal ratio = devicePixelRatioF();
    // Allocated in device pixels. With the ratio set on the image, the drawing below still uses
    // the window's logical coordinates.
    m_shadow = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
    m_shadow.setDevicePixelRatio(ratio);
    m_shadow.fill(Qt::transparent);
    QPainter painter(&m_shadow);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Black at 0.25, radius 8, 3 down, as stacked soft layers.
    constexpr int layers = 8;
    const double radius = capsule.height() / 2;
    // 255 * 0.25 / 8 is 7.97, cut to an alpha of 7 per layer.
    painter.setBrush(QColor(0, 0, 0, static_cast<int>(255 * 0.25 / layers)));
    // Layer i reaches i pixels beyond the capsule, so the outermost ring is covered once and the
    // area next to the capsule by more layers, which makes the edge fade. Radius and size grow
    // together to keep the ends round. The lowest point is 56 + 3 + 8 = 67 in a window 68 high, so
    // a larger offset or radius would be cut off.
    for (int i = layers; i >= 1; --i) {
        painter.drawRoundedRect(capsule.translated(0, 3).adjusted(-i, -i, i, i), radius + i, radius + i);
    }
    return m_shadow;
}

void FloatingBarView::paintEvent(QPaintEvent*) {
    const FlowState& state = m_model.state();
    const QRectF shape = capsule();
    const double radius = shape.height() / 2;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Source mode replaces the old pixels. Blending a transparent colour over them would change
    // nothing.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);

    if (m_opaque) {
        // The window is cut to the capsule; its area is filled fully so the edge pixels the mask keeps
        // are never left undrawn.
        painter.fillRect(rect(), Wa::sumi());
    } else {
        painter.drawImage(0, 0, shadowFor(shape));
        painter.setPen(Qt::NoPen);
        painter.setBrush(BarStyle::background());
        painter.drawRoundedRect(shape, radius, radius);
    }
    // Border of width 1 inside the edge.
    painter.setPen(QPen(BarStyle::border(), 1));
    painter.setBrush(Qt::NoBrush);
    // A pen of width 1 is centred on its path, so insetting by 0.5 keeps the whole line within the
    // capsule.
    painter.drawRoundedRect(shape.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);

    const double indicatorWidth = Rules::indicatorWidth(state.kind);
    // Uses the same padding as capsuleRect() and has to change with it. For the capsule from 184
    // to 376 with a 44 wide indicator, the centre is 222 and the text starts at 256; a text of 100
    // plus the padding of 20 ends at 376.
    const QPointF indicatorCentre(shape.left() + Rules::kLeadingPadding + indicatorWidth / 2,
                                  shape.center().y());
    switch (Rules::leadingFor(state.kind)) {
    case Rules::Leading::levelBars:
        drawLevelBars(painter, indicatorCentre, m_animation);
        break;
    case Rules::Leading::pulsingDots:
        drawPulsingDots(painter, indicatorCentre, m_animation.phase);
        break;
    case Rules::Leading::checkmark:
        drawCheckmark(painter, indicatorCentre);
        break;
    case Rules::Leading::warning:
        drawWarning(painter, indicatorCentre);
        break;
    }

    const QString text = shownMessage();
    if (!text.isEmpty()) {
        const double left = shape.left() + Rules::kLeadingPadding + indicatorWidth + Rules::kRowSpacing;
        // The box has the maximum width whatever the text needs, since the text is already
        // shortened to it. In a capsule at its minimum width the spare room is left on the right.
        const QRectF textBox(left, shape.top(), Rules::kMessageMaximumWidth, shape.height());
        painter.setFont(m_font);
        painter.setPen(Rules::messageColor(state, m_model.partialText()));
        painter.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    }
}

} // namespace quillet
