#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "model/LanguageAsset.h"
#include "platform/FileDownloader.h"

namespace quillet {

// The one installer of language assets, recognizers and language models alike: it fetches each file of
// an asset by repository and path from the model hub (<hub>/<repository>/resolve/<revision>/<path>),
// resuming a partial file left by an earlier attempt, checks its size and SHA-256 against the catalogue
// and only then renames it to its own name, so that a file under a model's name is always whole and
// verified. The partial file lies beside it as "<path>.partial". When every file is in place it writes
// "installed.json" last (through a temporary file and a rename): a folder without it is incomplete.
// Other revisions of the same asset are deleted once the new one is complete.
//
// Blocking; the caller runs it on a thread of its own. Calls for one asset must not overlap (the
// speech asset manager runs one download per asset); calls for different assets may.
class LanguageAssetInstaller {
public:
    static constexpr const char* defaultHubAddress = "https://huggingface.co";
    static constexpr const char* markerFileName = "installed.json";
    static constexpr const char* partialSuffix = ".partial";

    struct Progress {
        std::int64_t done = 0; // bytes of the asset's files present and downloaded so far
        std::int64_t total = 0;
    };

    // `hubAddress` is asked at each installation (the user may point it at a mirror); empty gives
    // defaultHubAddress.
    LanguageAssetInstaller(platform::FileDownloader& downloader, std::function<std::string()> hubAddress,
                           std::filesystem::path modelsRoot);

    const std::filesystem::path& modelsRoot() const { return m_modelsRoot; }

    // Whether the asset's folder is complete (its marker is there). Cheap; any thread.
    bool isInstalled(const LanguageAsset& asset) const;

    // Nothing once every file is installed and verified; otherwise the cause, in Japanese, for the
    // user (no network, disk full, hash mismatch, HTTP status, cancelled). A broken transfer is resumed
    // a few times before it counts as a failure; what was verified stays for the next attempt.
    std::optional<std::string> install(const LanguageAsset& asset, std::stop_token stop,
                                       const std::function<void(Progress)>& progress);

    // Bytes the asset takes on disk now (installed, partial and converted files alike; all revisions).
    std::int64_t bytesOnDisk(const LanguageAsset& asset) const;
    // Deletes every revision of the asset. Not while it is being installed.
    bool remove(const LanguageAsset& asset) const;

    // The address one file is fetched from.
    static std::string fileUrl(const std::string& hubAddress, const LanguageAsset& asset,
                               const LanguageAssetFile& file);

private:
    std::optional<std::string> installFile(const LanguageAsset& asset, const LanguageAssetFile& file,
                                           const std::string& hub, std::stop_token stop,
                                           const std::function<void(std::int64_t)>& progress);

    platform::FileDownloader& m_downloader;
    std::function<std::string()> m_hubAddress;
    std::filesystem::path m_modelsRoot;
};

// The Japanese cause of a download that did not succeed, naming the file.
std::string describeDownloadFailure(const platform::FileDownloadResult& result, const std::string& fileName,
                                    const std::string& hubAddress);

} // namespace quillet
