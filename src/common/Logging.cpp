#include "common/Logging.h"

// The names must be literal for Q_LOGGING_CATEGORY; they spell out kBundleIdentifier + area.
Q_LOGGING_CATEGORY(lcTiming, "org.quillet.Quillet.timing", QtInfoMsg)
Q_LOGGING_CATEGORY(lcInstall, "org.quillet.Quillet.install", QtInfoMsg)
