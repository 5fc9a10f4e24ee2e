#include "platform/SpeechAnalyzer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include "common/AppIdentity.h"

namespace quillet::platform {

namespace {

std::optional<SpeechRecognizerChoice::Backend> backendFromName(const QString& name) {
    using Backend = SpeechRecognizerChoice::Backend;
    if (name == QLatin1String("pocketsphinx"))
        return Backend::pocketSphinx;
    if (name == QLatin1String("whisper-server"))
        return Backend::whisperServer;
    if (name == QLatin1String("openai"))
        return Backend::openAiServer;
    if (name == QLatin1String("none"))
        return Backend::none;
    return std::nullopt;
}

} // namespace

SpeechRecognizerChoice speechRecognizerChoice(const std::string& localeIdentifier) {
    SpeechRecognizerChoice choice;
    if (localeIdentifier == "en_US")
        choice.backend = SpeechRecognizerChoice::Backend::pocketSphinx;

    QSettings settings(QString::fromLatin1(kApplicationName), QString::fromLatin1(kApplicationName));
    const QByteArray stored = settings.value(QString::fromLatin1(kSpeechRecognizersKey)).toByteArray();
    if (stored.isEmpty())
        return choice;
    // An unreadable value degrades to the default, like every other stored setting.
    const QJsonObject entry =
        QJsonDocument::fromJson(stored).object().value(QString::fromStdString(localeIdentifier)).toObject();
    if (entry.isEmpty())
        return choice;
    if (auto backend = backendFromName(entry.value(QLatin1String("backend")).toString()))
        choice.backend = *backend;
    choice.serverUrl = entry.value(QLatin1String("url")).toString().toStdString();
    choice.model = entry.value(QLatin1String("model")).toString().toStdString();
    return choice;
}

} // namespace quillet::platform
