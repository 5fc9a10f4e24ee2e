#include "common/Logging.h"

// The names must be literal for Q_LOGGING_CATEGORY; they spell out kBundleIdentifier + area.
Q_LOGGING_CATEGORY(lcTiming, "org.quillet.Quillet.timing", QtInfoMsg)
Q_LOGGING_CATEGORY(lcInstall, "org.quillet.Quillet.install", QtInfoMsg)
Q_LOGGING_CATEGORY(lcApp, "org.quillet.Quillet.app", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAccessibility, "org.quillet.Quillet.accessibility", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAudio, "org.quillet.Quillet.audio", QtInfoMsg)
Q_LOGGING_CATEGORY(lcHttp, "org.quillet.Quillet.http", QtInfoMsg)
Q_LOGGING_CATEGORY(lcInsertion, "org.quillet.Quillet.insertion", QtInfoMsg)
Q_LOGGING_CATEGORY(lcLanguageModel, "org.quillet.Quillet.llm", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPolishing, "org.quillet.Quillet.polishing", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTextRules, "org.quillet.Quillet.refinement", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSpeech, "org.quillet.Quillet.speech", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTokenizer, "org.quillet.Quillet.tokenizer", QtInfoMsg)
Q_LOGGING_CATEGORY(lcStorage, "org.quillet.Quillet.storage", QtInfoMsg)
