#include "speech/SpeechAssetManager.h"

#include <optional>

#include "common/AppIdentity.h"
#include "common/Localization.h"
#include "speech/SpeechServiceError.h"

namespace quillet {

SpeechAssetManager::SpeechAssetManager(platform::SpeechPlatform& platform)
    : m_platform(platform)
    , m_executor(QString::fromLatin1(kBundleIdentifier) + QStringLiteral(".speech-assets")) {}

// On the executor's thread. Gives the platform's description of what is missing, or nothing.
std::optional<std::string> SpeechAssetManager::check(const std::string& localeIdentifier) {
    try {
        const platform::SpeechRecognizerChoice choice = m_platform.recognizerChoice(localeIdentifier);
        Key key{localeIdentifier, choice.backend, choice.serverUrl, choice.allowedHost};
        if (m_installed.contains(key)) {
            try {
                m_platform.checkStillReady(localeIdentifier);
            } catch (...) {
                m_installed.erase(key);
                throw;
            }
            return std::nullopt;
        }
        m_platform.checkAssets(localeIdentifier);
        m_installed.insert(std::move(key));
    } catch (const platform::SpeechPlatformError& error) {
        return error.description();
    } catch (const std::exception& error) {
        // An executor job must not throw: its future would never finish.
        return std::string(error.what());
    } catch (...) {
        return localized("音声認識の準備を確認できませんでした。");
    }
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
