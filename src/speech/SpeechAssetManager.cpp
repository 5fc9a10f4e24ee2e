/*
 * Gets the speech recognizer of a locale ready and runs the model downloads behind it.
 * ensureInstalled first brings a catalogued embedded model to disk through ensureAssetInstalled,
 * then queues check on the serial executor, and wraps a failure of either step in the same service
 * error. A download is one shared record that stays in m_downloads from download until the end of
 * runDownload, and callers await its future. m_mutex guards that map, the last progress and the
 * handler; m_installed needs no lock because only the executor's jobs, which run one at a time,
 * touch it.
 */
#include "speech/SpeechAssetManager.h"

#include <optional>

#include "common/AppIdentity.h"
#include "common/Localization.h"
#include "speech/SpeechServiceError.h"

namespace quillet {

SpeechAssetManager::SpeechAssetManager(platform::SpeechPlatform& platform,
                                       std::unique_ptr<LanguageAssetInstaller> installer, AssetLookup lookup)
    : m_platform(platform)
    , m_installer(std::move(installer))
    , m_lookup(std::move(lookup))
    , m_executor(QString::fromLatin1(kBundleIdentifier) + QStringLiteral(".speech-assets")) {}

SpeechAssetManager::~SpeechAssetManager() {
    // The wait below releases this lock while it sleeps, which lets runDownload take it to erase
    // its entry.
    std::unique_lock lock(m_mutex);
    for (auto& [id, download] : m_downloads)
        download->stop.request_stop();
    // A cancelled transfer ends within the network stack's abort; the threads touch the manager until
    // they have left the map.
    m_downloadEnded.wait(lock, [this] { return m_downloads.empty(); });
}

// On the executor's thread. Gives the platform's description of what is missing, or nothing.
std::optional<std::string> SpeechAssetManager::check(const std::string& localeIdentifier) {
    try {
        const platform::SpeechRecognizerChoice choice = m_platform.recognizerChoice(localeIdentifier);
        // The whole choice is the key, so the same locale with another serverUrl or modelFolder
        // misses in m_installed and gets the full check.
        Key key{localeIdentifier,   choice.backend, choice.serverUrl,
                choice.allowedHost, choice.assetId, choice.modelFolder};
        if (m_installed.contains(key)) {
            try {
                m_platform.checkStillReady(localeIdentifier);
            } catch (...) {
                // Forgotten before the rethrow, so the next call runs checkAssets again. The
                // rethrown error lands in the outer handlers, which turn it into the returned
                // text.
                m_installed.erase(key);
                throw;
            }
            return std::nullopt;
        }
        m_platform.checkAssets(localeIdentifier);
        // Reached only when checkAssets did not throw, so a failed check leaves no key behind.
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

const LanguageAsset* SpeechAssetManager::recognizerAsset(const std::string& localeIdentifier) const {
    const platform::SpeechRecognizerChoice choice = m_platform.recognizerChoice(localeIdentifier);
    if (choice.backend != platform::SpeechRecognizerChoice::Backend::embedded || choice.assetId.empty())
        return nullptr;
    return m_lookup(choice.assetId);
}

QCoro::Task<std::optional<std::string>> SpeechAssetManager::ensureInstalled(std::string localeIdentifier) {
    // The catalogued model first, so that the engine's own check finds its files.
    const platform::SpeechRecognizerChoice choice = m_platform.recognizerChoice(localeIdentifier);
    // Without an installer, or with an empty assetId, the download step is skipped and the
    // platform's check alone decides.
    if (choice.backend == platform::SpeechRecognizerChoice::Backend::embedded && !choice.assetId.empty() &&
        m_installer) {
        std::string assetId = choice.assetId;
        std::optional<std::string> installation = co_await ensureAssetInstalled(std::move(assetId));
        if (installation) {
            std::optional<std::string> description =
                SpeechServiceError::modelInstallationFailed(*installation).description();
            co_return description;
        }
    }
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

QCoro::Task<std::optional<std::string>> SpeechAssetManager::ensureAssetInstalled(std::string assetId) {
    const LanguageAsset* asset = m_lookup(assetId);
    if (!asset) {
        std::optional<std::string> unknown = localizedFormat(
            "モデル %@ はモデル一覧にありません。設定でモデルを選び直してください。", {assetId});
        co_return unknown;
    }
    if (!m_installer) {
        std::optional<std::string> none = localized("モデルをダウンロードする手段がありません。");
        co_return none;
    }
    // A complete folder answers here without a thread or a progress entry.
    if (m_installer->isInstalled(*asset))
        co_return std::nullopt;
    QFuture<std::optional<std::string>> running = download(*asset);
    std::optional<std::string> failure = co_await running;
    co_return failure;
}

QFuture<std::optional<std::string>> SpeechAssetManager::download(const LanguageAsset& asset) {
    // Held until result is assigned: a second caller finding the entry then copies a valid future,
    // and a download that ends at once cannot leave the map before its future is stored.
    std::lock_guard lock(m_mutex);
    if (auto found = m_downloads.find(asset.id); found != m_downloads.end())
        return found->second->result;
    auto download = std::make_shared<Download>();
    // The record keeps its own copy of the asset, so the thread does not depend on the caller's
    // reference.
    download->asset = asset;
    download->progress = {asset.id, 0, asset.totalSize(), true};
    m_downloads.emplace(asset.id, download);
    // Stored before the thread starts, so progress already answers with 0 bytes and running set
    // while the first report is still to come.
    m_lastProgress[asset.id] = download->progress;
    // A thread of its own: a download takes minutes, and the shared pool has two threads here.
    download->result = onThreadOfItsOwn([this, download] { return runDownload(download); });
    return download->result;
}

std::optional<std::string> SpeechAssetManager::runDownload(std::shared_ptr<Download> download) {
    // No real percentage is -1, so the installer's first call is reported even at 0 percent.
    int lastPercent = -1;
    std::optional<std::string> failure = m_installer->install(
        download->asset, download->stop.get_token(), [&](LanguageAssetInstaller::Progress progress) {
            // Integer division rounds down: 299 of 1000 bytes gives 29, and the next report comes
            // at 300. A total of 0 gives 0 instead of a division by zero.
            const int percent =
                progress.total > 0 ? static_cast<int>(progress.done * 100 / progress.total) : 0;
            if (percent != lastPercent) {
                lastPercent = percent;
                report(download, progress.done, true);
            }
        });
    // The end is announced while the download is still in the map, so that the destructor, which
    // waits for the map to empty, outlives the handler's call; the map is left last, under the lock.
    report(download, download->progress.done, false);
    {
        std::lock_guard lock(m_mutex);
        m_downloads.erase(download->asset.id);
        // Notified with the lock still held: otherwise the destructor could see the empty map and
        // destroy the condition variable before this call. Past this block the thread uses only
        // its locals.
        m_downloadEnded.notify_all();
    }
    return failure;
}

void SpeechAssetManager::report(const std::shared_ptr<Download>& download, std::int64_t done, bool running) {
    std::function<void(const AssetInstallationProgress&)> handler;
    AssetInstallationProgress now;
    {
        std::lock_guard lock(m_mutex);
        download->progress.done = done;
        download->progress.running = running;
        now = download->progress;
        m_lastProgress[download->asset.id] = now;
        // Copied under the lock but called after it is released, so a handler may call progress,
        // which takes the same non-recursive mutex.
        handler = m_progressHandler;
    }
    if (handler)
        handler(now);
}

void SpeechAssetManager::cancelRecognizerDownloadsExcept(const std::string& localeIdentifier) {
    std::lock_guard lock(m_mutex);
    for (auto& [id, download] : m_downloads) {
        const LanguageAsset& asset = download->asset;
        // An asset listing several locales survives if one of them equals localeIdentifier
        // exactly. Switching to en_US stops a recognizer that lists only ja_JP.
        if (asset.kind == LanguageAsset::Kind::speechRecognizer &&
            std::find(asset.localeIdentifiers.begin(), asset.localeIdentifiers.end(), localeIdentifier) ==
                asset.localeIdentifiers.end()) {
            // Only a request: the entry stays in the map until the download's own thread removes
            // it.
            download->stop.request_stop();
        }
    }
}

bool SpeechAssetManager::isInstalled(const LanguageAsset& asset) const {
    return m_installer && m_installer->isInstalled(asset);
}

std::int64_t SpeechAssetManager::bytesOnDisk(const LanguageAsset& asset) const {
    return m_installer ? m_installer->bytesOnDisk(asset) : 0;
}

bool SpeechAssetManager::remove(const LanguageAsset& asset) {
    // Held through the deletion, so download cannot start fetching the same asset while its files
    // are going away.
    std::lock_guard lock(m_mutex);
    if (!m_installer || m_downloads.contains(asset.id))
        return false;
    // Dropped before the deletion, so progress returns nothing for this asset even if removing the
    // files fails.
    m_lastProgress.erase(asset.id);
    // A recognizer remembered as ready is checked in full again: ensureInstalled finds the folder
    // incomplete and downloads it before the platform's check.
    return m_installer->remove(asset);
}

std::optional<AssetInstallationProgress> SpeechAssetManager::progress(const std::string& assetId) const {
    std::lock_guard lock(m_mutex);
    if (auto found = m_lastProgress.find(assetId); found != m_lastProgress.end())
        return found->second;
    return std::nullopt;
}

void SpeechAssetManager::setProgressHandler(std::function<void(const AssetInstallationProgress&)> handler) {
    std::lock_guard lock(m_mutex);
    // A report that has already copied the old handler may still call it after this returns.
    m_progressHandler = std::move(handler);
}

std::function<std::optional<std::string>()> SpeechAssetManager::checkJob(std::string localeIdentifier) {
    // The locale is captured by value because the job runs later on the executor's thread; this is
    // a bare pointer, so the manager must outlive the job.
    return [this, localeIdentifier] { return check(localeIdentifier); };
}

} // namespace quillet
