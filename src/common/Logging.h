#pragma once

#include <QLoggingCategory>

// One logging category per area, named "<bundle identifier>.<area>", each defined once (Logging.cpp).
// Records are written to the journal or stderr by Qt's default message handler.
Q_DECLARE_LOGGING_CATEGORY(lcTiming)
Q_DECLARE_LOGGING_CATEGORY(lcInstall)
Q_DECLARE_LOGGING_CATEGORY(lcApp)
Q_DECLARE_LOGGING_CATEGORY(lcAccessibility)
Q_DECLARE_LOGGING_CATEGORY(lcAudio)
Q_DECLARE_LOGGING_CATEGORY(lcHttp)
Q_DECLARE_LOGGING_CATEGORY(lcInsertion)
Q_DECLARE_LOGGING_CATEGORY(lcLanguageModel)
Q_DECLARE_LOGGING_CATEGORY(lcPolishing)
Q_DECLARE_LOGGING_CATEGORY(lcTextRules)
Q_DECLARE_LOGGING_CATEGORY(lcSpeech)
Q_DECLARE_LOGGING_CATEGORY(lcTokenizer)
Q_DECLARE_LOGGING_CATEGORY(lcStorage)
