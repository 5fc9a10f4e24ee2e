#pragma once

#include <QLoggingCategory>

// One logging category per area, named "<bundle identifier>.<area>". Records are written to the
// journal or stderr by Qt's default message handler.
Q_DECLARE_LOGGING_CATEGORY(lcTiming)
Q_DECLARE_LOGGING_CATEGORY(lcInstall)
