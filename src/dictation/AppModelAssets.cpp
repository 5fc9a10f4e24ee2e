// The controller's side of the language assets: which model the settings choose, and starting their
// installation from the windows. The downloads themselves belong to the speech asset manager.

#include "dictation/AppModel.h"

#include "model/LanguageAsset.h"
#include "storage/SettingsStore.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace quillet {

namespace {

// The keys the settings store reads these choices from.
constexpr const char* kSpeechRecognizersKey = SettingsStore::speechRecognizersKey;
constexpr const char* kLanguageModelBackendKey = SettingsStore::languageModelBackendKey;
constexpr const char* kLanguageModelAssetKey = SettingsStore::languageModelAssetIdKey;
constexpr const char* kLanguageModelFolderKey = SettingsStore::languageModelFolderKey;

} // namespace

platform::SpeechRecognizerChoice AppModel::recognizerChoice(const std::string& localeIdentifier) const {
    return m_platform.speech->recognizerChoice(localeIdentifier);
}

void AppModel::chooseEmbeddedRecognizer(const std::string& localeIdentifier, const std::string& assetId,
                                        const std::string& folder) {
    const std::optional<std::string> stored = m_platform.defaults->data(kSpeechRecognizersKey);
    // An unreadable value is replaced, as the reader would have ignored it anyway.
    QJsonObject choices = QJsonDocument::fromJson(QByteArray::fromStdString(stored.value_or(""))).object();
    QJsonObject entry{{QStringLiteral("backend"), QStringLiteral("embedded")}};
    if (!assetId.empty())
        entry.insert(QStringLiteral("asset"), QString::fromStdString(assetId));
    else
        entry.insert(QStringLiteral("folder"), QString::fromStdString(folder));
    choices.insert(QString::fromStdString(localeIdentifier), entry);
    m_platform.defaults->setData(kSpeechRecognizersKey,
                                 QJsonDocument(choices).toJson(QJsonDocument::Compact).toStdString());
    emit assetInstallationChanged();
}

std::string AppModel::chosenLanguageModel() const {
    // An empty backend is the embedded one, the default.
    const std::string backend = m_platform.defaults->data(kLanguageModelBackendKey).value_or("");
    if (!backend.empty() && backend != "embedded")
        return {};
    const std::string folder = m_platform.defaults->data(kLanguageModelFolderKey).value_or("");
    if (!folder.empty())
        return folder;
    // No model named, or one this build does not know: the engine runs the default, so that is the
    // one to install.
    const LanguageAsset* asset =
        languageModelAssetOrDefault(m_platform.defaults->data(kLanguageModelAssetKey).value_or(""));
    return asset ? asset->id : std::string();
}

void AppModel::chooseEmbeddedLanguageModel(const std::string& assetIdOrPath) {
    const bool catalogued = findLanguageAsset(assetIdOrPath) != nullptr;
    m_platform.defaults->setData(kLanguageModelBackendKey, std::string("embedded"));
    m_platform.defaults->setData(kLanguageModelAssetKey, catalogued ? assetIdOrPath : std::string());
    m_platform.defaults->setData(kLanguageModelFolderKey, catalogued ? std::string() : assetIdOrPath);
    emit assetInstallationChanged();
}

} // namespace quillet
