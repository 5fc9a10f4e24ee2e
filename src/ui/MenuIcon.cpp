#include "ui/MenuIcon.h"

#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace quillet {

std::string menuIconName(const FlowState& state, bool updateWaiting) {
    using Kind = FlowState::Kind;
    if (updateWaiting && state.kind == Kind::idle) {
        return "arrow.down.circle";
    }
    switch (state.kind) {
    case Kind::starting:
    case Kind::recording:
    case Kind::locked:
        return "waveform";
    case Kind::processing:
    case Kind::preparing:
        return "ellipsis.circle";
    case Kind::idle:
    case Kind::success:
    case Kind::failure:
        break;
    }
    return "mic";
}

QIcon menuIcon(const std::string& name) {
    QString path = QStringLiteral(":/icons/%1.svg").arg(QString::fromStdString(name));
    if (!QFile::exists(path)) {
        path = QStringLiteral(":/icons/mic.svg");
    }
    // Rendered here rather than through an icon engine plugin, so the drawing does not depend on which
    // image plugins the system has; the tray picks the size it needs.
    QSvgRenderer renderer(path);
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace quillet
