#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <QFuture>

#include <qcoro/qcorotask.h>

#include "common/Async.h"
#include "model/LanguageAsset.h"
#include "platform/SpeechAnalyzer.h"
#include "speech/LanguageAssetInstaller.h"

namespace quillet {

// Where one asset's download stands, for the windows and the status bar.
struct AssetInstallationProgress {
    std::string assetId;
    std::int64_t done = 0; // bytes
    std::int64_t total = 0;
    bool running = false; // false once the download has ended, whatever its outcome

    int percent() const { return total > 0 ? static_cast<int>(done * 100 / total) : 0; }
};

// Makes sure the recognizer for a locale can run before a recording needs it. It remembers for the life
// of the process which recognizers were found ready, by locale, backend, server and model (what the
// platform's recognizerChoice gives), so that a changed choice is checked anew; a recognizer found
// ready before is only checked again cheaply (the platform's checkStillReady: for a server, a bounded
// request that sends no audio), so that a server that stopped is reported before the user speaks rather
// than after. Checks run one at a time on the manager's own executor, never on the caller's thread.
//
// An embedded recognizer named by a catalogued model is installed first when its folder is incomplete,
// and the language models' files go through the same installer (ensureAssetInstalled). Each download
// runs on a thread of its own, at most one per asset: a second request for an asset being downloaded
// waits for the same download. One per application, made by whoever owns the speech platform it
// checks; it must outlive the requests it was given.
class SpeechAssetManager {
public:
    // Finds a catalogued asset by id; the catalogue's own lookup unless a test gives its own assets.
    using AssetLookup = std::function<const LanguageAsset*(std::string_view id)>;

    // Without an installer, catalogued models are only checked, never downloaded.
    explicit SpeechAssetManager(platform::SpeechPlatform& platform,
                                std::unique_ptr<LanguageAssetInstaller> installer = nullptr,
                                AssetLookup lookup = findLanguageAsset);
    // Cancels the downloads still running and waits for their threads to let go of the manager.
    ~SpeechAssetManager();

    SpeechAssetManager(const SpeechAssetManager&) = delete;
    SpeechAssetManager& operator=(const SpeechAssetManager&) = delete;

    // Nothing once the assets for `localeIdentifier` ("ja_JP", "en_US") are in place; otherwise the
    // description of SpeechServiceError::modelInstallationFailed with the platform's (or the
    // download's) own text. A failed check is not remembered, and a recognizer that fails its check
    // again is forgotten, so the next call checks it in full.
    QCoro::Task<std::optional<std::string>> ensureInstalled(std::string localeIdentifier);

    // Installs a catalogued asset of either kind; nothing once it is installed, otherwise the cause in
    // Japanese (without the recognizer's fixed sentence).
    QCoro::Task<std::optional<std::string>> ensureAssetInstalled(std::string assetId);

    // The catalogued recognizer the current choice for this locale downloads, or nullptr (another
    // backend, a folder of the user's own, or an id the catalogue does not know).
    const LanguageAsset* recognizerAsset(const std::string& localeIdentifier) const;

    // Stops the recognizer downloads that do not serve `localeIdentifier` (a language switch); their
    // partial files stay and are resumed by the next request. Language models are left alone.
    void cancelRecognizerDownloadsExcept(const std::string& localeIdentifier);

    // Whether the asset's files are complete on disk; the bytes it takes there.
    bool isInstalled(const LanguageAsset& asset) const;
    std::int64_t bytesOnDisk(const LanguageAsset& asset) const;
    // Deletes the asset's files, unless it is being downloaded; the next recording checks it anew.
    bool remove(const LanguageAsset& asset);

    // The download of an asset now (or its last state), if there was one in this process.
    std::optional<AssetInstallationProgress> progress(const std::string& assetId) const;
    // Called on the download's thread at each whole percent and when it ends; set it before the first
    // request. Must be short and thread-safe (queue to the main thread).
    void setProgressHandler(std::function<void(const AssetInstallationProgress&)> handler);

private:
    // What a passed check holds for.
    struct Key {
        std::string localeIdentifier;
        platform::SpeechRecognizerChoice::Backend backend;
        std::string serverUrl;
        std::string allowedHost;
        std::string assetId;
        std::string modelFolder;
        auto operator<=>(const Key&) const = default;
    };

    struct Download {
        LanguageAsset asset;
        std::stop_source stop;
        QFuture<std::optional<std::string>> result;
        AssetInstallationProgress progress; // guarded by the manager's mutex
    };

    std::optional<std::string> check(const std::string& localeIdentifier);
    std::function<std::optional<std::string>()> checkJob(std::string localeIdentifier);
    // The running download of the asset, or a new one.
    QFuture<std::optional<std::string>> download(const LanguageAsset& asset);
    std::optional<std::string> runDownload(std::shared_ptr<Download> download);
    void report(const std::shared_ptr<Download>& download, std::int64_t done, bool running);

    platform::SpeechPlatform& m_platform;
    std::unique_ptr<LanguageAssetInstaller> m_installer;
    AssetLookup m_lookup;
    SerialExecutor m_executor;
    std::set<Key> m_installed; // touched only by jobs of m_executor

    mutable std::mutex m_mutex;
    std::condition_variable m_downloadEnded;
    std::map<std::string, std::shared_ptr<Download>> m_downloads;    // running, by asset id; guarded
    std::map<std::string, AssetInstallationProgress> m_lastProgress; // guarded by m_mutex
    std::function<void(const AssetInstallationProgress&)> m_progressHandler;
};

} // namespace quillet
