#include "speech/SpeechAssetManager.h"

#include <optional>

#include "common/AppIdentity.h"
#include "platform/SpeechAnalyzer.h"
#include "speech/SpeechServiceError.h"

namespace quillet {

SpeechAssetManager::SpeechAssetManager(platform::SpeechPlatform& platform)
    : m_platform(platform)
    , m_executor(QString::fromLatin1(kBundleIdentifier) + QStringLiteral(".speech-assets")) {}

// On the executor's thread. Gives the platform's description of what is missing, or nothing.
std::optional<std::string> SpeechAssetManager::check(const std::string& localeIdentifier) {
    if (m_installed.contains(localeIdentifier))
        return std::nullopt;
    try {
        m_platform.checkAssets(localeIdentifier);
    } catch (const platform::SpeechPlatformError& error) {
        return error.description();
    } catch (const std::exception& error) {
        // An executor job must not throw: its future would never finish.
        return std::string(error.what());
    }
    m_installed.insert(localeIdentifier);
    return std::nullopt;
}

QCoro::Task<std::optional<std::string>> SpeechAssetManager::ensureInstalled(std::string localeIdentifier) {
    // Named, not a temporary in the co_await expression: GCC 12 would destroy that temporary twice.
    auto job = checkJob(localeIdentifier);
    std::optional<std::string> failure = co_await m_executor.run(std::move(job));
    if (failure) {
        std::optional<std::string> description =
            SpeechServiceError::modelInstallationFailed(*failure).description();
        co_return description;
    }
    co_return std::nullopt;
}

std::function<std::optional<std::string>()> SpeechAssetManager::checkJob(std::string localeIdentifier) {
    return [this, localeIdentifier] { return check(localeIdentifier); };
}

} // namespace quillet
