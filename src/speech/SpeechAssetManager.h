#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include <qcoro/qcorotask.h>

#include "common/Async.h"

namespace quillet {
namespace platform {
class SpeechPlatform;
}

// Makes sure the recognizer for a locale can run before a recording needs it, and remembers for the
// life of the process which locales are known to be ready, so the platform is asked once per locale.
// Requests run one at a time on the manager's own executor. One per application, made by whoever owns
// the speech platform it checks; it must outlive the requests it was given.
class SpeechAssetManager {
public:
    explicit SpeechAssetManager(platform::SpeechPlatform& platform);

    // Nothing once the assets for `localeIdentifier` ("ja_JP", "en_US") are in place; otherwise the
    // description of SpeechServiceError::modelInstallationFailed with the platform's own text. A failed
    // check is not remembered, so the next call asks again.
    QCoro::Task<std::optional<std::string>> ensureInstalled(std::string localeIdentifier);

private:
    std::optional<std::string> check(const std::string& localeIdentifier);
    std::function<std::optional<std::string>()> checkJob(std::string localeIdentifier);

    platform::SpeechPlatform& m_platform;
    SerialExecutor m_executor;
    std::set<std::string> m_installed; // touched only by jobs of m_executor
};

} // namespace quillet
