#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include <qcoro/qcorotask.h>

#include "common/Async.h"
#include "platform/SpeechAnalyzer.h"

namespace quillet {

// Makes sure the recognizer for a locale can run before a recording needs it. It remembers for the life
// of the process which recognizers were found ready, by locale, backend and server (what the platform's
// recognizerChoice gives), so that a changed choice is checked anew; a recognizer found ready before is
// only checked again cheaply (the platform's checkStillReady: for a server, a bounded request that sends
// no audio), so that a server that stopped is reported before the user speaks rather than after.
// Requests run one at a time on the manager's own executor, never on the caller's thread. One per
// application, made by whoever owns the speech platform it checks; it must outlive the requests it was
// given.
class SpeechAssetManager {
public:
    explicit SpeechAssetManager(platform::SpeechPlatform& platform);

    // Nothing once the assets for `localeIdentifier` ("ja_JP", "en_US") are in place; otherwise the
    // description of SpeechServiceError::modelInstallationFailed with the platform's own text. A failed
    // check is not remembered, and a recognizer that fails its check again is forgotten, so the next
    // call checks it in full.
    QCoro::Task<std::optional<std::string>> ensureInstalled(std::string localeIdentifier);

private:
    // What a passed check holds for.
    struct Key {
        std::string localeIdentifier;
        platform::SpeechRecognizerChoice::Backend backend;
        std::string serverUrl;
        std::string allowedHost;
        auto operator<=>(const Key&) const = default;
    };

    std::optional<std::string> check(const std::string& localeIdentifier);
    std::function<std::optional<std::string>()> checkJob(std::string localeIdentifier);

    platform::SpeechPlatform& m_platform;
    SerialExecutor m_executor;
    std::set<Key> m_installed; // touched only by jobs of m_executor
};

} // namespace quillet
