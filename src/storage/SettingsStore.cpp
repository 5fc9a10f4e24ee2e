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
#include "common/Logging.h"
#include "storage/KeptAside.h"

namespace quillet {

namespace {

constexpr const char* backendKey = SettingsStore::languageModelBackendKey;
constexpr const char* addressKey = "languageModel/address";
constexpr const char* modelKey = "languageModel/model";
constexpr const char* allowedHostKey = "languageModel/allowedHost";
constexpr const char* assetIdKey = SettingsStore::languageModelAssetIdKey;
constexpr const char* modelFolderKey = SettingsStore::languageModelFolderKey;

std::filesystem::path defaultFile() {
    const QString name = QString::fromLatin1(kApplicationName);
    // This temporary object only works out the platform's path; the store opens that path itself
    // later.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, name, name).fileName().toStdString();
}

// The directory and the file are made private before QSettings ever writes: QSettings creates a file
// with the process's umask and replaces it on every write while keeping the mode of the file it
// replaces. A file of an older version at 0644 is tightened too. Only a regular file is opened, and
// never in a way that blocks: QSettings would hang on a FIFO (start-up never ended) and read a device
// forever, so anything else at the path is moved aside first. Other failures leave QSettings to report
// its own (an unwritable location keeps the values for this run only).
QString madePrivate(const std::filesystem::path& file) {
    std::error_code error;
    const std::filesystem::path directory = file.parent_path();
    if (!directory.empty()) {
        std::filesystem::create_directories(directory, error);
        std::filesystem::permissions(directory, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, error);
    }
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
        if (const std::optional<std::filesystem::path> aside = kept_aside::keep(file)) {
            qCWarning(lcStorage, "the settings path %s holds no regular file; moved it to %s", file.c_str(),
                      aside->c_str());
        } else {
            qCWarning(lcStorage, "the settings path %s holds no regular file and it cannot be moved aside",
                      file.c_str());
        }
    }
    const int descriptor = ::open(
        file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, S_IRUSR | S_IWUSR);
    if (descriptor >= 0) {
        if (::fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode)) {
            ::fchmod(descriptor, S_IRUSR | S_IWUSR);
        }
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
    if (name == QLatin1String("embedded"))
        return Backend::embedded;
    return std::nullopt;
}

platform::LanguageModelSetting::Backend languageModelBackendFromName(const QString& name) {
    const QString normalized = name.trimmed().toLower();
    if (normalized.isEmpty() || normalized == QLatin1String("embedded")) {
        return platform::LanguageModelSetting::Backend::embedded;
    }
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
    case platform::LanguageModelSetting::Backend::embedded:
        return QStringLiteral("embedded");
    case platform::LanguageModelSetting::Backend::none:
        break;
    }
    return QStringLiteral("none");
}

QString qKey(const std::string& key) {
    return QString::fromStdString(key);
}

} // namespace

struct SettingsStore::Impl {
    explicit Impl(std::filesystem::path path)
        : file(std::move(path))
        , settings(std::make_unique<QSettings>(madePrivate(file), QSettings::IniFormat)) {}

    // Writes at once, so that a crash or a kill loses nothing, then keeps the mode private. A failed
    // write (a full disk, a read-only folder) leaves the old file whole; it is logged once per run of
    // failures and reported through lastWriteKept().
    void commit() {
        // QSettings keeps the first error it met for good, so after a failure the values are handed
        // to a fresh object on the same file, whose status tells about this write alone.
        if (!lastWriteKept) {
            auto fresh =
                std::make_unique<QSettings>(QString::fromStdString(file.string()), QSettings::IniFormat);
            const QStringList keys = settings->allKeys();
            for (const QString& key : fresh->allKeys()) {
                if (!keys.contains(key)) {
                    fresh->remove(key);
                }
            }
            for (const QString& key : keys) {
                fresh->setValue(key, settings->value(key));
            }
            settings = std::move(fresh);
        }
        settings->sync();
        const bool kept = settings->status() == QSettings::NoError;
        if (kept) {
            ::chmod(file.c_str(), S_IRUSR | S_IWUSR);
        } else if (lastWriteKept) {
            qCWarning(lcStorage, "the settings could not be saved to %s; the file there is kept as it was",
                      file.c_str());
        }
        lastWriteKept = kept;
    }

    // Before the first write of the settings record: a stored record that does not read in full
    // (a hand edit with a syntax error, an entry that cannot be read) would lose what was not read,
    // so the file is copied aside once.
    void keepAnUnreadableRecord() {
        if (recordChecked) {
            return;
        }
        recordChecked = true;
        const QVariant stored = settings->value(QLatin1String(settingsKey));
        if (!stored.isValid()) {
            return;
        }
        Readability readability = Readability::whole;
        WordloomSettings::load(stored.toByteArray().toStdString(), {}, &readability);
        if (readability == Readability::whole) {
            return;
        }
        if (const std::optional<std::filesystem::path> aside = kept_aside::keep(file)) {
            qCWarning(lcStorage, "the settings record in %s could not be read in full; kept the file as %s",
                      file.c_str(), aside->c_str());
        } else {
            qCWarning(lcStorage, "the settings record in %s could not be read in full nor kept aside",
                      file.c_str());
        }
    }

    const std::filesystem::path file;
    std::mutex mutex; // QSettings is reentrant, not thread-safe: one user of `settings` at a time
    std::unique_ptr<QSettings> settings;
    bool lastWriteKept = true;
    bool recordChecked = false;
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
    const QVariant value = d->settings->value(qKey(key));
    if (!value.isValid()) {
        return std::nullopt;
    }
    return value.toByteArray().toStdString();
}

void SettingsStore::setData(const std::string& key, const std::optional<Bytes>& data) {
    std::lock_guard lock(d->mutex);
    if (key == settingsKey) {
        d->keepAnUnreadableRecord();
    }
    if (data) {
        d->settings->setValue(qKey(key), QByteArray::fromStdString(*data));
    } else {
        d->settings->remove(qKey(key));
    }
    d->commit();
}

bool SettingsStore::lastWriteKept() {
    std::lock_guard lock(d->mutex);
    return d->lastWriteKept;
}

bool SettingsStore::boolValue(const std::string& key) {
    std::lock_guard lock(d->mutex);
    const QVariant value = d->settings->value(qKey(key));
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    // What the file gives back for a stored boolean.
    return value.typeId() == QMetaType::QString && value.toString() == QLatin1String("true");
}

void SettingsStore::setBool(const std::string& key, bool value) {
    std::lock_guard lock(d->mutex);
    d->settings->setValue(qKey(key), value);
    d->commit();
}

void SettingsStore::remove(const std::string& key) {
    std::lock_guard lock(d->mutex);
    d->settings->remove(qKey(key));
    d->commit();
}

WordloomSettings SettingsStore::settings(const std::vector<std::string>& preferredLanguages) {
    // Takes no lock here, because data locks the mutex itself and std::mutex is not recursive. The
    // same holds for setSettings and setData.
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
        stored = d->settings->value(QString::fromLatin1(speechRecognizersKey)).toByteArray();
        choice.allowedHost =
            d->settings->value(QString::fromLatin1(allowedHostKey)).toString().trimmed().toStdString();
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
    setting.backend = languageModelBackendFromName(d->settings->value(QLatin1String(backendKey)).toString());
    setting.address = d->settings->value(QLatin1String(addressKey)).toString().trimmed().toStdString();
    setting.model = d->settings->value(QLatin1String(modelKey)).toString().trimmed().toStdString();
    setting.allowedHost =
        d->settings->value(QLatin1String(allowedHostKey)).toString().trimmed().toStdString();
    setting.assetId = d->settings->value(QLatin1String(assetIdKey)).toString().trimmed().toStdString();
    setting.modelFolder =
        d->settings->value(QLatin1String(modelFolderKey)).toString().trimmed().toStdString();
    return setting;
}

void SettingsStore::setLanguageModelSetting(const platform::LanguageModelSetting& setting) {
    std::lock_guard lock(d->mutex);
    d->settings->setValue(QLatin1String(backendKey), languageModelBackendName(setting.backend));
    d->settings->setValue(QLatin1String(addressKey), QString::fromStdString(setting.address));
    d->settings->setValue(QLatin1String(modelKey), QString::fromStdString(setting.model));
    d->settings->setValue(QLatin1String(allowedHostKey), QString::fromStdString(setting.allowedHost));
    d->settings->setValue(QLatin1String(assetIdKey), QString::fromStdString(setting.assetId));
    d->settings->setValue(QLatin1String(modelFolderKey), QString::fromStdString(setting.modelFolder));
    d->commit();
}

} // namespace quillet
