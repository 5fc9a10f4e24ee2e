#pragma once

class QWidget;

// The X11 side of a window that must never take part in focus or input. Xlib stays in the .cpp.
namespace quillet::X11WindowHints {

// Before the window is first shown: marks it as a notification for the window manager, so that it is
// not given the focus, not put in a task list and kept above normal windows. Does nothing on another
// windowing system.
void markAsNotification(QWidget& window);
// An empty input shape: the X server delivers every pointer event to the window below. Set again after
// each change of the window's shape, which would otherwise also give the input shape back.
void passInputThrough(QWidget& window);
// True when a compositing manager runs on the window's screen: only then can a window be translucent.
bool compositingManagerRunning();

} // namespace quillet::X11WindowHints
