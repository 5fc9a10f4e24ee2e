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
    : m_platform(platform)
    , m_executor(QString::fromLatin1(kBundleIdentifier) + QStringLiteral(".speech-assets")) {}

std::optional<std::string> SpeechAssetManager::check(const std::string& localeIdentifier) {
    if (m_installed.contains(localeIdentifier))
        return std::nullopt;
    try {
        m_platform.checkAssets(localeIdentifier);
    } catch (const platform::SpeechPlatformError& error) {
        return error.description();
    }
    m_installed.insert(localeIdentifier);
    return std::nullopt;
}

QCoro::Task<> SpeechAssetManager::ensureInstalled(std::string localeIdentifier) {
    // Named, not a temporary in the co_await expression: GCC 12 would destroy that temporary twice.
    auto job = checkJob(localeIdentifier);
    std::optional<std::string> failure = co_await m_executor.run(std::move(job));
    if (failure)
        throw SpeechServiceError::modelInstallationFailed(*failure);
}

std::function<std::optional<std::string>()> SpeechAssetManager::checkJob(std::string localeIdentifier) {
    return [this, localeIdentifier] { return check(localeIdentifier); };
}

} // namespace quillet
