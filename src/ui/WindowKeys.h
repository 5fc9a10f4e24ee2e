#pragma once

class QWidget;

// Keys every Quillet window answers the same way.
namespace quillet::WindowKeys {

// Escape closes `window` as its title bar's close button does, from whichever of its controls has the
// focus; an open popup (a picker's list) takes its Escape first.
void closeOnEscape(QWidget& window);

} // namespace quillet::WindowKeys
