#pragma once

namespace quillet::platform {

// Xlib's default error handler ends the process; a window that vanishes between two requests is
// normal for us. Installs, once per process, a handler that lets the failed request simply fail.
// Also turns on Xlib's thread support before the first connection is opened.
void prepareXlib();

// Whether the X server named by DISPLAY accepts a connection now.
bool displayReachable();

} // namespace quillet::platform
