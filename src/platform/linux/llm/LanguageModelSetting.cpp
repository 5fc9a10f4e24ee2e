/*
 * Reads and writes the language-model setting through QSettings and supplies the address to use.
 * load turns the stored strings into a setting, and save writes the same four keys back. The
 * default address is worked out on demand by effectiveAddress and is not stored.
 */
#include "platform/linux/llm/LanguageModelSetting.h"

#include <QSettings>
#include <QString>

namespace quillet::platform {
namespace {

constexpr const char* backendKey = "languageModel/backend";
constexpr const char* addressKey = "languageModel/address";
constexpr const char* modelKey = "languageModel/model";
constexpr const char* allowedHostKey = "languageModel/allowedHost";

// Case and surrounding spaces do not matter: " Ollama " selects ollama. An empty or unknown name
// gives none, so a misspelt engine is treated as not configured.
LanguageModelSetting::Backend backendFromName(const QString& name) {
    const QString normalized = name.trimmed().toLower();
    if (normalized == "llama-server") {
        return LanguageModelSetting::Backend::llamaServer;
    }
    if (normalized == "ollama") {
        return LanguageModelSetting::Backend::ollama;
    }
    return LanguageModelSetting::Backend::none;
}

QString backendName(LanguageModelSetting::Backend backend) {
    switch (backend) {
    case LanguageModelSetting::Backend::llamaServer:
        return "llama-server";
    case LanguageModelSetting::Backend::ollama:
        return "ollama";
    case LanguageModelSetting::Backend::none:
        break;
    }
    // An empty name, which backendFromName reads back as none.
    return {};
}

} // namespace

LanguageModelSetting LanguageModelSetting::load() {
    QSettings settings("Quillet", "Quillet");
    return load(settings);
}

LanguageModelSetting LanguageModelSetting::load(QSettings& settings) {
    LanguageModelSetting setting;
    // A missing key yields an empty string, so an empty store gives no backend and three empty
    // fields.
    setting.backend = backendFromName(settings.value(backendKey).toString());
    setting.address = settings.value(addressKey).toString().trimmed().toStdString();
    setting.model = settings.value(modelKey).toString().trimmed().toStdString();
    setting.allowedHost = settings.value(allowedHostKey).toString().trimmed().toStdString();
    return setting;
}

void LanguageModelSetting::save(QSettings& settings) const {
    settings.setValue(backendKey, backendName(backend));
    settings.setValue(addressKey, QString::fromStdString(address));
    settings.setValue(modelKey, QString::fromStdString(model));
    settings.setValue(allowedHostKey, QString::fromStdString(allowedHost));
}

std::string LanguageModelSetting::storageLocation() {
    // Must name the same organization and application as load(), or the user would be pointed to a
    // different file.
    return QSettings("Quillet", "Quillet").fileName().toStdString();
}

std::string LanguageModelSetting::effectiveAddress() const {
    // A configured address wins for any backend; the loopback defaults apply only when it is
    // empty. Without either the result is empty.
    if (!address.empty()) {
        return address;
    }
    switch (backend) {
    case Backend::llamaServer:
        return "http://127.0.0.1:8080";
    case Backend::ollama:
        return "http://127.0.0.1:11434";
    case Backend::none:
        break;
    }
    return {};
}

} // namespace quillet::platform
