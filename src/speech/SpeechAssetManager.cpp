#include "speech/SpeechAssetManager.h"

#include <optional>

#include "common/AppIdentity.h"
#include "platform/SpeechAnalyzer.h"
#include "speech/SpeechServiceError.h"

namespace quillet {

SpeechAssetManager& SpeechAssetManager::shared() {
    // Never destroyed: its executor may still run a job while the process exits.
    static auto* instance = new SpeechAssetManager(platform::speechPlatform());
    return *instance;
}

SpeechAssetManager::SpeechAssetManager(platform::SpeechPlatform& platform)
    : m_platform(platform), m_executor(QString::fromLatin1(kBundleIdentifier) + QStringLiteral(".speech-assets")) {}

QCoro::Task<> SpeechAssetManager::ensureInstalled(std::string localeIdentifier) {
    std::optional<std::string> failure = co_await m_executor.run([this, localeIdentifier]() -> std::optional<std::string> {
        if (m_installed.contains(localeIdentifier))
            return std::nullopt;
        try {
            m_platform.checkAssets(localeIdentifier);
        } catch (const platform::SpeechPlatformError& error) {
            return error.description();
        }
        m_installed.insert(localeIdentifier);
        return std::nullopt;
    });
    if (failure)
        throw SpeechServiceError::modelInstallationFailed(*failure);
}

} // namespace quillet
