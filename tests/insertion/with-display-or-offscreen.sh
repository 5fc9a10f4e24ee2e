#!/bin/sh
# Starts a Qt GUI test binary: on the session's display when there is one, else on Qt's offscreen
# platform (test discovery at build time, or a run outside the test session).
[ -n "$DISPLAY" ] || export QT_QPA_PLATFORM=offscreen
exec "$@"
