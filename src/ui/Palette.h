#pragma once

#include <QColor>

// The interface's colours: the five of the palette, and the floating bar's colours made from them.
namespace quillet::Wa {

inline QColor sumi() {
    return QColor(46, 42, 43);
}
inline QColor issen() {
    return QColor(245, 177, 170);
}
inline QColor usubeni() {
    return QColor(240, 144, 141);
}
inline QColor enji() {
    return QColor(185, 64, 71);
}
inline QColor wakatake() {
    return QColor(104, 190, 141);
}

// `colour` with its opacity replaced.
inline QColor withOpacity(QColor colour, double opacity) {
    colour.setAlphaF(static_cast<float>(opacity));
    return colour;
}

} // namespace quillet::Wa

namespace quillet::BarStyle {

inline QColor background() {
    return Wa::withOpacity(Wa::sumi(), 0.92);
}
inline QColor border() {
    return Wa::withOpacity(Wa::issen(), 0.18);
}
inline QColor text() {
    return Wa::withOpacity(Qt::white, 0.92);
}
inline QColor subtext() {
    return Wa::withOpacity(Qt::white, 0.62);
}
inline QColor wave() {
    return Wa::issen();
}
inline QColor success() {
    return Wa::wakatake();
}
inline QColor failure() {
    return Wa::usubeni();
}

} // namespace quillet::BarStyle
