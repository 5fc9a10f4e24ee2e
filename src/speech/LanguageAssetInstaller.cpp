/*
 * Fetches the files of a catalogue entry one after another, checks each by size and SHA-256, and
 * writes a marker file last, whose presence is what makes the entry count as installed. Bytes
 * arrive under a partial name and take the final name once their hash matches, so the names on
 * disk record how far an installation got. A repeated install therefore skips finished files and
 * continues partial ones. Failures come back as localized text, and an empty optional means
 * success.
 */
#include "speech/LanguageAssetInstaller.h"

#include <system_error>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QUrl>

#include "common/Localization.h"
#include "common/Logging.h"

namespace quillet {

namespace fs = std::filesystem;
using platform::FileDownloadResult;

namespace {

// A transfer cut off (a dropped connection, a stalled or short answer) is resumed from where it
// stopped this many times in one installation before the cause is reported.
constexpr int kAttemptsPerFile = 4;

// Accepts a string that can serve as exactly one path component. Ids need this because remove()
// deletes the folder of that name recursively: an empty id would make that path the models root
// itself, and ".." its parent.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

// A catalogue path inside the repository: relative, no step up, no empty or dot segment.
bool isSafeRelativePath(const std::string& path) {
    // Joining a folder with a path that starts with "/" drops the folder, so such a path would
    // land outside it.
    if (path.empty() || path.front() == '/')
        return false;
    std::size_t start = 0;
    // The bound includes path.size() so that a trailing slash is caught: for "a/" the second round
    // starts at 2, takes an empty segment and rejects it. For "a/b" the last segment ends at 3,
    // start becomes 4 and the loop ends.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (!isPlainName(path.substr(start, end - start)))
            return false;
        start = end + 1;
    }
    return true;
}

// Strips what would double the slash before the repository name. An address made up of spaces and
// slashes alone counts as not set and gives way to the default.
std::string trimmedHub(std::string hub) {
    while (!hub.empty() && (hub.back() == '/' || hub.back() == ' '))
        hub.pop_back();
    while (!hub.empty() && hub.front() == ' ')
        hub.erase(hub.begin());
    return hub.empty() ? LanguageAssetInstaller::defaultHubAddress : hub;
}

// Feeds the file through the hash from the device, without a copy of the whole model file in
// memory. The result is lowercase hex, and installFile compares it as plain text, so the
// catalogue's hash has to be lowercase too.
std::optional<std::string> sha256Of(const fs::path& file) {
    QFile input(QString::fromStdString(file.string()));
    if (!input.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&input))
        return std::nullopt;
    return hash.result().toHex().toStdString();
}

// Gives -1 for a file that is missing or cannot be queried, which keeps it apart from an empty
// one. Catalogue sizes are checked to be above zero, so -1 never passes for a complete file.
std::int64_t fileSize(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

// Rounds up in decimal megabytes, so a shortage is never shown smaller than it is: 1 byte gives 1
// MB, and 1,000,001 bytes give 2 MB.
std::string megabytes(std::int64_t bytes) {
    return std::to_string((bytes + 999'999) / 1'000'000) + " MB";
}

bool writeMarker(const LanguageAsset& asset, const fs::path& folder) {
    QJsonArray files;
    for (const LanguageAssetFile& file : asset.files) {
        // JSON numbers are doubles here, which hold byte counts exactly up to 2^53.
        files.append(QJsonObject{{QStringLiteral("path"), QString::fromStdString(file.path)},
                                 {QStringLiteral("size"), static_cast<double>(file.size)},
                                 {QStringLiteral("sha256"), QString::fromStdString(file.sha256)}});
    }
    const QJsonObject marker{{QStringLiteral("id"), QString::fromStdString(asset.id)},
                             {QStringLiteral("repository"), QString::fromStdString(asset.repository)},
                             {QStringLiteral("revision"), QString::fromStdString(asset.revision)},
                             {QStringLiteral("files"), files}};
    const fs::path target = folder / LanguageAssetInstaller::markerFileName;
    // Written beside the target and then renamed, so a write that fails halfway leaves no file
    // under the marker's own name, which isInstalled would take for a finished installation.
    const fs::path temporary = target.string() + LanguageAssetInstaller::partialSuffix;
    QFile output(QString::fromStdString(temporary.string()));
    const QByteArray bytes = QJsonDocument(marker).toJson();
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate) || output.write(bytes) != bytes.size() ||
        !output.flush()) {
        return false;
    }
    output.close();
    std::error_code error;
    fs::rename(temporary, target, error);
    return !error;
}

} // namespace

LanguageAssetInstaller::LanguageAssetInstaller(platform::FileDownloader& downloader,
                                               std::function<std::string()> hubAddress, fs::path modelsRoot)
    : m_downloader(downloader)
    , m_hubAddress(std::move(hubAddress))
    , m_modelsRoot(std::move(modelsRoot)) {}

// Looks at the marker's existence alone, neither at its contents nor at the model files. A file
// system error counts as not installed.
bool LanguageAssetInstaller::isInstalled(const LanguageAsset& asset) const {
    std::error_code error;
    return fs::is_regular_file(installedFolder(asset, m_modelsRoot) / markerFileName, error);
}

std::string LanguageAssetInstaller::fileUrl(const std::string& hubAddress, const LanguageAsset& asset,
                                            const LanguageAssetFile& file) {
    // Slashes stay as they are because repository and file path may have several segments; other
    // reserved characters are encoded, so "a b/c#1" becomes "a%20b/c%231".
    const auto encoded = [](const std::string& text) {
        return QUrl::toPercentEncoding(QString::fromStdString(text), "/").toStdString();
    };
    return trimmedHub(hubAddress) + "/" + encoded(asset.repository) + "/resolve/" + encoded(asset.revision) +
           "/" + encoded(file.path);
}

// The order matters: the entry is validated before its names become paths, space is checked before
// the first transfer, the marker follows the last file, and older revisions go after the marker.
// Progress counts bytes over the whole asset, not per file.
std::optional<std::string> LanguageAssetInstaller::install(const LanguageAsset& asset, std::stop_token stop,
                                                           const std::function<void(Progress)>& progress) {
    if (!isPlainName(asset.id) || !isPlainName(asset.revision) || asset.repository.empty() ||
        asset.files.empty()) {
        return localizedFormat("モデル一覧の項目 %@ が正しくありません。", {asset.id});
    }
    for (const LanguageAssetFile& file : asset.files) {
        // A positive size is needed because sizes decide whether a file is complete. Of the hash,
        // just the length is checked here: 32 bytes make 64 hex digits.
        if (!isSafeRelativePath(file.path) || file.size <= 0 || file.sha256.size() != 64)
            return localizedFormat("モデル一覧の項目 %@ が正しくありません。", {asset.id});
    }
    if (isInstalled(asset))
        return std::nullopt;

    const fs::path folder = installedFolder(asset, m_modelsRoot);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        return localizedFormat("モデルの保存先 %1$@ を作れません：%2$@", {folder.string(), error.message()});
    }

    // What is still to fetch, against what the file system has: refused before the first byte when
    // it cannot fit, rather than after filling the disk.
    const std::int64_t total = asset.totalSize();
    // Counts finished files in full and partial ones by their current length. With files of 100
    // and 50 MB, the first finished and 20 MB of the second present, 120 MB are there and 30 MB
    // must still fit. The clamp turns the -1 of a missing partial file into 0.
    std::int64_t present = 0;
    for (const LanguageAssetFile& file : asset.files) {
        const fs::path target = folder / file.path;
        if (fileSize(target) == file.size)
            present += file.size;
        else
            present += std::max<std::int64_t>(0, fileSize(target.string() + partialSuffix));
    }
    const fs::space_info space = fs::space(folder, error);
    // When the free space cannot be determined the installation goes on; a disk that fills up is
    // then reported by the download itself.
    if (!error && static_cast<std::int64_t>(space.available) < total - present) {
        return localizedFormat(
            "ディスクの空き容量が足りません（%1$@ の保存にあと %2$@ 必要です。保存先：%3$@）。",
            {asset.displayName.empty() ? asset.id : asset.displayName, megabytes(total - present),
             m_modelsRoot.string()});
    }

    // Read once per installation, so a setting changed meanwhile does not mix files from two hubs.
    const std::string hub = trimmedHub(m_hubAddress ? m_hubAddress() : std::string());
    std::int64_t finished = 0;
    for (const LanguageAssetFile& file : asset.files) {
        // Shifts the count within one file by the sizes of the files before it: 20 bytes into the
        // second file, after a first of 100, are reported as 120.
        const auto fileProgress = [&](std::int64_t inFile) {
            if (progress)
                progress({finished + inFile, total});
        };
        // The first failure ends the installation. Files already renamed stay, and with no marker
        // written the next install passes over them by size and carries on from there.
        if (auto failure = installFile(asset, file, hub, stop, fileProgress)) {
            // An empty partial file (nothing arrived) is only clutter; a longer one is resumed later.
            const fs::path partial = (folder / file.path).string() + partialSuffix;
            if (fileSize(partial) == 0)
                fs::remove(partial, error);
            return failure;
        }
        // Also moves the progress on for a file that was already present, for which installFile
        // returns without reporting anything.
        finished += file.size;
        if (progress)
            progress({finished, total});
    }
    if (!writeMarker(asset, folder)) {
        return localizedFormat("モデルの保存先 %@ に書き込めません。", {folder.string()});
    }
    // An earlier revision of the same model (from an older catalogue) is no longer used by anything.
    for (const auto& entry : fs::directory_iterator(m_modelsRoot / asset.id, error)) {
        // Runs after the marker is written, so an older revision stays on disk until the new one
        // is complete. A failed removal does not fail the installation.
        if (entry.path().filename() != asset.revision)
            fs::remove_all(entry.path(), error);
    }
    qCInfo(lcSpeech) << "installed language asset" << QString::fromStdString(asset.id) << "revision"
                     << QString::fromStdString(asset.revision);
    return std::nullopt;
}

// Brings one file from nothing, or from a partial file of an earlier run, to its verified final
// name. The partial file is kept after a cancellation or a lost connection, and deleted where its
// content is of no use for resuming.
std::optional<std::string>
LanguageAssetInstaller::installFile(const LanguageAsset& asset, const LanguageAssetFile& file,
                                    const std::string& hub, std::stop_token stop,
                                    const std::function<void(std::int64_t)>& progress) {
    const fs::path target = installedFolder(asset, m_modelsRoot) / file.path;
    // A file under its own name was verified before it was renamed.
    if (fileSize(target) == file.size)
        return std::nullopt;
    const fs::path partial = target.string() + partialSuffix;
    std::error_code error;
    fs::create_directories(target.parent_path(), error);

    platform::FileDownloadRequest request;
    request.url = fileUrl(hub, asset, file);
    request.file = partial;
    request.expectedSize = file.size;
    request.progress = progress;

    std::optional<std::string> lastFailure;
    for (int attempt = 0; attempt < kAttemptsPerFile; ++attempt) {
        const std::int64_t before = fileSize(partial);
        // A partial file longer than the catalogue's size cannot be the beginning of the wanted
        // file, so the attempt starts from nothing.
        if (before > file.size)
            fs::remove(partial, error);
        // Already full length, for instance when an earlier run ended between transfer and rename:
        // no request is made, and the hash below decides.
        if (fileSize(partial) == file.size)
            break;
        const FileDownloadResult result = m_downloader.download(request, stop);
        // Asked before success is considered, so a stop that arrives as the transfer completes
        // still cancels. The full partial file then remains for the next installation.
        if (result.failure == FileDownloadResult::Failure::cancelled || stop.stop_requested()) {
            return localizedFormat("%@ のダウンロードを取り消しました。", {file.path});
        }
        if (result.succeeded() && result.fileSize == file.size)
            break;
        using Failure = FileDownloadResult::Failure;
        // Decides between another attempt and giving up. A "continue" here goes on with the
        // attempt loop, without a pause, while the returning cases report their cause at once.
        switch (result.failure) {
        case Failure::none: // the answer ended early but cleanly: resumed from where it stopped
            lastFailure =
                localizedFormat("%1$@ が途中で切れています（%2$@ バイトのうち %3$@ バイト）。",
                                {file.path, std::to_string(file.size), std::to_string(result.fileSize)});
            continue;
        case Failure::connectionLost:
        case Failure::timedOut:
            lastFailure = describeDownloadFailure(result, file.path, hub);
            continue;
        case Failure::httpStatus:
            // Status 416 means the requested range cannot be served. It is retried just when there
            // were partial bytes to discard; otherwise it is reported like any other status.
            if (result.status == 416 && before > 0) {
                // The partial file does not fit what the server now holds: start it over.
                fs::remove(partial, error);
                lastFailure = describeDownloadFailure(result, file.path, hub);
                continue;
            }
            return describeDownloadFailure(result, file.path, hub);
        case Failure::tooLarge:
        case Failure::diskFull:
            // Nothing of it can be used, and it takes the space another attempt would need.
            fs::remove(partial, error);
            return describeDownloadFailure(result, file.path, hub);
        default:
            return describeDownloadFailure(result, file.path, hub);
        }
    }
    // Measures the file on disk instead of relying on the download's result. The general message
    // covers a loop that ended without recording a failure.
    if (fileSize(partial) != file.size)
        return lastFailure.value_or(localizedFormat("%@ を取得できませんでした。", {file.path}));

    // Covers the whole file, so pieces fetched in different attempts are verified together.
    const std::optional<std::string> hash = sha256Of(partial);
    if (!hash) {
        return localizedFormat("ダウンロードした %@ を読み取れません。", {file.path});
    }
    if (*hash != file.sha256) {
        // Must go: its length is right, so a later installation would skip the download and fail
        // on the same hash again.
        fs::remove(partial, error);
        qCWarning(lcSpeech) << "hash mismatch for" << QString::fromStdString(request.url);
        return localizedFormat("ダウンロードした %@ の内容が正しくありません（SHA-256 が一致しません）。"
                               "配布元のファイルが変わったか、転送中に壊れました。",
                               {file.path});
    }
    fs::rename(partial, target, error);
    if (error) {
        return localizedFormat("%1$@ を保存できません：%2$@", {file.path, error.message()});
    }
    return std::nullopt;
}

// Counts everything below the model's id, including partial files, markers and other revisions, so
// it can be above zero for an asset that is not installed.
std::int64_t LanguageAssetInstaller::bytesOnDisk(const LanguageAsset& asset) const {
    std::int64_t total = 0;
    std::error_code error;
    const fs::path folder = m_modelsRoot / asset.id;
    if (!isPlainName(asset.id) || !fs::is_directory(folder, error))
        return 0;
    // The error-code forms keep the walk from throwing. If a step fails, it ends there and the sum
    // so far is returned.
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
         it.increment(error)) {
        if (it->is_regular_file(error))
            total += static_cast<std::int64_t>(it->file_size(error));
    }
    return total;
}

// Deletes all revisions of the model together with partial files. A folder that does not exist
// counts as success, since there is nothing to delete and no error.
bool LanguageAssetInstaller::remove(const LanguageAsset& asset) const {
    if (!isPlainName(asset.id))
        return false;
    std::error_code error;
    fs::remove_all(m_modelsRoot / asset.id, error);
    return !error;
}

std::string describeDownloadFailure(const FileDownloadResult& result, const std::string& fileName,
                                    const std::string& hubAddress) {
    using Failure = FileDownloadResult::Failure;
    // Has no default case, so compilers that check enum switches can point out a failure kind
    // added later. Without a failure the text is empty.
    switch (result.failure) {
    case Failure::refusedAddress:
        return localizedFormat("https で取得できないため、%1$@ をダウンロードしませんでした（%2$@）。",
                               {fileName, result.errorText});
    case Failure::httpStatus:
        return localizedFormat("モデルの配布元（%1$@）が %2$@ に HTTP %3$@ を返しました。",
                               {hubAddress, fileName, std::to_string(result.status)});
    case Failure::tooLarge:
        return localizedFormat("%@ がモデル一覧の大きさを超えたため、ダウンロードを中止しました。",
                               {fileName});
    case Failure::timedOut:
        return localizedFormat("モデルの配布元（%1$@）から %2$@ が届かなくなりました。",
                               {hubAddress, fileName});
    case Failure::connectionLost:
        return localizedFormat("モデルの配布元（%1$@）が %2$@ の途中で接続を切りました。",
                               {hubAddress, fileName});
    case Failure::connectionFailed:
        return localizedFormat("モデルの配布元（%1$@）に接続できません：%2$@",
                               {hubAddress, result.errorText});
    case Failure::diskFull:
        return localizedFormat("ディスクの空き容量が足りないため、%1$@ を保存できません（%2$@）。",
                               {fileName, result.errorText});
    case Failure::writeFailed:
        return localizedFormat("%1$@ を保存できません：%2$@", {fileName, result.errorText});
    case Failure::cancelled:
        return localizedFormat("%@ のダウンロードを取り消しました。", {fileName});
    case Failure::none:
        break;
    }
    return {};
}

} // namespace quillet
