/*
 * Gives a window an Escape shortcut that is owned by it and calls close(), so its closeEvent runs
 * as usual.
 */
#include "ui/WindowKeys.h"

#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

namespace quillet::WindowKeys {

void closeOnEscape(QWidget& window) {
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), &window);
    escape->setContext(Qt::WindowShortcut);
    QObject::connect(escape, &QShortcut::activated, &window, [&window] { window.close(); });
}

} // namespace quillet::WindowKeys
