#include "storage/SettingsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include "common/AppIdentity.h"

namespace quillet {

namespace {

constexpr const char* backendKey = "languageModel/backend";
constexpr const char* addressKey = "languageModel/address";
constexpr const char* modelKey = "languageModel/model";
constexpr const char* allowedHostKey = "languageModel/allowedHost";

std::filesystem::path defaultFile() {
    const QString name = QString::fromLatin1(kApplicationName);
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, name, name).fileName().toStdString();
}

// The directory and the file are made private before QSettings ever writes: QSettings creates a file
// with the process's umask and replaces it on every write while keeping the mode of the file it
// replaces. A file of an older version at 0644 is tightened too. Failures leave QSettings to report
// its own (an unwritable location keeps the values for this run only).
QString madePrivate(const std::filesystem::path& file) {
    std::error_code error;
    const std::filesystem::path directory = file.parent_path();
    if (!directory.empty()) {
        std::filesystem::create_directories(directory, error);
        std::filesystem::permissions(directory, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, error);
    }
    const int descriptor =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (descriptor >= 0) {
        ::fchmod(descriptor, S_IRUSR | S_IWUSR);
        ::close(descriptor);
    }
    return QString::fromStdString(file.string());
}

std::optional<platform::SpeechRecognizerChoice::Backend> backendFromName(const QString& name) {
    using Backend = platform::SpeechRecognizerChoice::Backend;
    if (name == QLatin1String("pocketsphinx"))
        return Backend::pocketSphinx;
    if (name == QLatin1String("embedded"))
        return Backend::embedded;
    if (name == QLatin1String("whisper-server"))
        return Backend::whisperServer;
    if (name == QLatin1String("openai"))
        return Backend::openAiServer;
    if (name == QLatin1String("none"))
        return Backend::none;
    return std::nullopt;
}

platform::LanguageModelSetting::Backend languageModelBackendFromName(const QString& name) {
    const QString normalized = name.trimmed().toLower();
    if (normalized == QLatin1String("llama-server")) {
        return platform::LanguageModelSetting::Backend::llamaServer;
    }
    if (normalized == QLatin1String("ollama")) {
        return platform::LanguageModelSetting::Backend::ollama;
    }
    return platform::LanguageModelSetting::Backend::none;
}

QString languageModelBackendName(platform::LanguageModelSetting::Backend backend) {
    switch (backend) {
    case platform::LanguageModelSetting::Backend::llamaServer:
        return QStringLiteral("llama-server");
    case platform::LanguageModelSetting::Backend::ollama:
        return QStringLiteral("ollama");
    case platform::LanguageModelSetting::Backend::none:
        break;
    }
    return {};
}

QString qKey(const std::string& key) {
    return QString::fromStdString(key);
}

} // namespace

struct SettingsStore::Impl {
    explicit Impl(std::filesystem::path path)
        : file(std::move(path))
        , settings(madePrivate(file), QSettings::IniFormat) {}

    // Writes at once, so that a crash or a kill loses nothing, then keeps the mode private.
    void commit() {
        settings.sync();
        ::chmod(file.c_str(), S_IRUSR | S_IWUSR);
    }

    const std::filesystem::path file;
    std::mutex mutex; // QSettings is reentrant, not thread-safe: one user of `settings` at a time
    QSettings settings;
};

SettingsStore::SettingsStore()
    : SettingsStore(defaultFile()) {}

SettingsStore::SettingsStore(const std::filesystem::path& file)
    : d(std::make_unique<Impl>(file)) {}

SettingsStore::~SettingsStore() = default;

std::filesystem::path SettingsStore::file() const {
    return d->file;
}

std::optional<Bytes> SettingsStore::data(const std::string& key) {
    std::lock_guard lock(d->mutex);
    const QVariant value = d->settings.value(qKey(key));
    if (!value.isValid()) {
        return std::nullopt;
    }
    return value.toByteArray().toStdString();
}

void SettingsStore::setData(const std::string& key, const std::optional<Bytes>& data) {
    std::lock_guard lock(d->mutex);
    if (data) {
        d->settings.setValue(qKey(key), QByteArray::fromStdString(*data));
    } else {
        d->settings.remove(qKey(key));
    }
    d->commit();
}

bool SettingsStore::boolValue(const std::string& key) {
    std::lock_guard lock(d->mutex);
    const QVariant value = d->settings.value(qKey(key));
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    // What the file gives back for a stored boolean.
    return value.typeId() == QMetaType::QString && value.toString() == QLatin1String("true");
}

void SettingsStore::setBool(const std::string& key, bool value) {
    std::lock_guard lock(d->mutex);
    d->settings.setValue(qKey(key), value);
    d->commit();
}

void SettingsStore::remove(const std::string& key) {
    std::lock_guard lock(d->mutex);
    d->settings.remove(qKey(key));
    d->commit();
}

WordloomSettings SettingsStore::settings(const std::vector<std::string>& preferredLanguages) {
    return WordloomSettings::load(data(settingsKey), preferredLanguages);
}

void SettingsStore::setSettings(const WordloomSettings& settings) {
    // An encoding failure keeps the stored record rather than erasing it.
    if (const std::optional<Bytes> encoded = settings.encoded()) {
        setData(settingsKey, encoded);
    }
}

platform::SpeechRecognizerChoice SettingsStore::speechRecognizerChoice(const std::string& localeIdentifier) {
    platform::SpeechRecognizerChoice choice = platform::defaultSpeechRecognizerChoice(localeIdentifier);
    QByteArray stored;
    {
        std::lock_guard lock(d->mutex);
        stored = d->settings.value(QString::fromLatin1(speechRecognizersKey)).toByteArray();
        choice.allowedHost =
            d->settings.value(QString::fromLatin1(allowedHostKey)).toString().trimmed().toStdString();
    }
    if (stored.isEmpty())
        return choice;
    // An unreadable value degrades to the default, like every other stored setting.
    const QJsonObject entry =
        QJsonDocument::fromJson(stored).object().value(QString::fromStdString(localeIdentifier)).toObject();
    if (entry.isEmpty())
        return choice;
    if (auto backend = backendFromName(entry.value(QLatin1String("backend")).toString())) {
        choice.backend = *backend;
        // The default's model belongs to the embedded backend only.
        if (*backend != platform::SpeechRecognizerChoice::Backend::embedded)
            choice.assetId.clear();
    }
    choice.serverUrl = entry.value(QLatin1String("url")).toString().toStdString();
    choice.model = entry.value(QLatin1String("model")).toString().toStdString();
    // The embedded model: a catalogued one by id, or a folder of the user's own in its place.
    const QString folder = entry.value(QLatin1String("folder")).toString().trimmed();
    if (entry.contains(QLatin1String("asset")) || !folder.isEmpty()) {
        choice.assetId = folder.isEmpty() ? entry.value(QLatin1String("asset")).toString().toStdString() : "";
        choice.modelFolder = folder.toStdString();
    }
    return choice;
}

platform::LanguageModelSetting SettingsStore::languageModelSetting() {
    std::lock_guard lock(d->mutex);
    platform::LanguageModelSetting setting;
    setting.backend = languageModelBackendFromName(d->settings.value(QLatin1String(backendKey)).toString());
    setting.address = d->settings.value(QLatin1String(addressKey)).toString().trimmed().toStdString();
    setting.model = d->settings.value(QLatin1String(modelKey)).toString().trimmed().toStdString();
    setting.allowedHost = d->settings.value(QLatin1String(allowedHostKey)).toString().trimmed().toStdString();
    return setting;
}

void SettingsStore::setLanguageModelSetting(const platform::LanguageModelSetting& setting) {
    std::lock_guard lock(d->mutex);
    d->settings.setValue(QLatin1String(backendKey), languageModelBackendName(setting.backend));
    d->settings.setValue(QLatin1String(addressKey), QString::fromStdString(setting.address));
    d->settings.setValue(QLatin1String(modelKey), QString::fromStdString(setting.model));
    d->settings.setValue(QLatin1String(allowedHostKey), QString::fromStdString(setting.allowedHost));
    d->commit();
}

} // namespace quillet
