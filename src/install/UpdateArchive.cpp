/*
 * Takes a downloaded archive through the stages of an update: verifyArchive checks length and
 * signature, unpackArchive lists and extracts it, checkReplacementFolder examines the result, and
 * swapFolders puts it in place of the running folder. Each stage trusts the ones before it and
 * does not repeat their checks, so the order matters; unpackArchive, for one, never looks at a
 * signature. Failures come back as values, mostly as text for a message. removeOldCopies later
 * clears away the folders that swapFolders set aside, recognizing them by name alone.
 */
#include "UpdateArchive.h"

#include <sodium.h>

#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "install/AppBundle.h"
#include "install/Appcast.h"

namespace quillet {

namespace {

const QString kTar = QStringLiteral("/bin/tar");
// Applies to each run separately, so listing and extraction may each take five minutes, and the
// calling thread is blocked meanwhile.
constexpr int kTarTimeoutMs = 5 * 60 * 1000;

// `output` is filled only when tar ended by itself; `error` stays empty exactly when `ok` is true.
struct TarRun {
    bool ok = false;
    QByteArray output;
    std::string error;
};

// /bin/tar with fixed arguments, no shell, the C locale (so that its listing is not translated).
TarRun runTar(const QStringList& arguments) {
    QProcess tar;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    tar.setProcessEnvironment(environment);
    tar.start(kTar, arguments);
    if (!tar.waitForStarted()) {
        return {false, {}, "cannot start " + kTar.toStdString()};
    }
    // Gives tar an end of file on its standard input, so it cannot sit waiting for data.
    tar.closeWriteChannel();
    if (!tar.waitForFinished(kTarTimeoutMs)) {
        tar.kill();
        // Collects the killed process before the QProcess goes out of scope.
        tar.waitForFinished();
        return {false, {}, "tar did not finish"};
    }
    TarRun run;
    run.output = tar.readAllStandardOutput();
    // The exit code means something only after a normal exit, so a crash is tested for separately.
    run.ok = tar.exitStatus() == QProcess::NormalExit && tar.exitCode() == 0;
    if (!run.ok) {
        run.error = "tar failed: " + tar.readAllStandardError().trimmed().left(500).toStdString();
    }
    return run;
}

// The top-level folder of one member name, or nothing when the name is refused.
std::optional<std::string> topFolderOf(std::string name) {
    // Archives made from "." list "./Quillet/bin/quillet", which has to give the same top folder
    // as "Quillet/bin/quillet". A bare "./" member becomes empty here and is refused below.
    while (name.rfind("./", 0) == 0) {
        name.erase(0, 2);
    }
    // tar escapes unusual characters (newlines among them) with backslashes; such names are refused
    // rather than decoded.
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos) {
        return std::nullopt;
    }
    std::string top;
    std::size_t start = 0;
    // Goes through every component even after the top is known, so "Quillet/../../x" is refused
    // too. With "Quillet/" the last round starts at the end of the name and sees an empty
    // component, which is harmless.
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string component = name.substr(start, end - start);
        if (component == "..") {
            return std::nullopt;
        }
        if (top.empty()) {
            top = component;
        }
        start = end + 1;
    }
    if (top.empty() || top == ".") {
        return std::nullopt;
    }
    return top;
}

// The regular-file test is needed because access also grants X_OK for a folder that may be
// entered.
bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

ArchiveCheck verifyArchive(const std::filesystem::path& archive, std::int64_t length,
                           const QByteArray& signature, const QByteArray& publicKey) {
    // libsodium reads a fixed number of bytes from both pointers and is not told their sizes, so
    // the sizes must be settled before the call.
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
        return ArchiveCheck::noKey;
    }
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure and repeated calls are fine.
    if (sodium_init() < 0) {
        return ArchiveCheck::unreadable;
    }
    QFile file(QString::fromStdString(archive.string()));
    if (!file.open(QIODevice::ReadOnly)) {
        return ArchiveCheck::unreadable;
    }
    if (file.size() != length) {
        return ArchiveCheck::wrongLength;
    }
    // An empty file cannot be mapped, so it is answered here, even when the expected length is
    // also 0.
    if (length == 0) {
        return ArchiveCheck::badSignature;
    }
    // Mapped rather than read: the signature covers the whole archive in one piece.
    const uchar* data = file.map(0, length);
    if (!data) {
        return ArchiveCheck::unreadable;
    }
    const int verified =
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()), data,
                                    static_cast<unsigned long long>(length),
                                    reinterpret_cast<const unsigned char*>(publicKey.constData()));
    file.unmap(const_cast<uchar*>(data));
    return verified == 0 ? ArchiveCheck::valid : ArchiveCheck::badSignature;
}

std::variant<std::filesystem::path, std::string> unpackArchive(const std::filesystem::path& archive,
                                                               const std::filesystem::path& into) {
    const QString archivePath = QString::fromStdString(archive.string());
    // The listing comes before the extraction so that a refused name or a second top-level entry
    // is found while nothing has been written yet.
    const TarRun listing = runTar({QStringLiteral("-tzf"), archivePath});
    if (!listing.ok) {
        return listing.error;
    }
    std::string top;
    for (const QByteArray& line : listing.output.split('\n')) {
        // The listing ends with a newline, so the split leaves an empty last piece.
        if (line.isEmpty()) {
            continue;
        }
        const std::optional<std::string> memberTop = topFolderOf(line.toStdString());
        if (!memberTop) {
            return "refused member name \"" + line.left(200).toStdString() + "\"";
        }
        if (top.empty()) {
            top = *memberTop;
        } else if (*memberTop != top) {
            // The explicit std::string is needed: a plain literal converts equally well to a path,
            // and the variant could not choose.
            return std::string("the archive has more than one top-level entry");
        }
    }
    if (top.empty()) {
        return std::string("the archive is empty");
    }
    // `into` must exist already, since -C does not create it. Files extracted before a failure
    // stay there. With --no-same-owner they belong to the user running tar, even for root, not to
    // the owner recorded in the archive.
    const TarRun extraction =
        runTar({QStringLiteral("-xzf"), archivePath, QStringLiteral("-C"),
                QString::fromStdString(into.string()), QStringLiteral("--no-same-owner")});
    if (!extraction.ok) {
        return extraction.error;
    }
    const std::filesystem::path folder = into / top;
    std::error_code error;
    // symlink_status does not follow links, so a top-level link to a folder is refused as well.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, error))) {
        return std::string("the archive's top-level entry is not a folder");
    }
    return folder;
}

std::variant<std::uint64_t, std::string> checkReplacementFolder(const std::filesystem::path& folder,
                                                                std::uint64_t currentBuild) {
    if (!isExecutableFile(folder / "AppRun") || !isExecutableFile(folder / "bin" / "quillet")) {
        return std::string("the unpacked folder has no AppRun or bin/quillet");
    }
    const std::optional<std::string> text = buildNumber(folder);
    const std::optional<std::uint64_t> build = text ? parseBuildNumber(*text) : std::nullopt;
    if (!build) {
        return std::string("the unpacked folder has no build number");
    }
    // The number comes from the unpacked folder itself. With build 120 running, 120 is refused and
    // 121 is returned.
    if (*build <= currentBuild) {
        return "the unpacked folder is build " + std::to_string(*build) + ", not newer than " +
               std::to_string(currentBuild);
    }
    return *build;
}

// `running` must not end in a separator, or its filename is empty and the old name goes wrong.
// `replacement` must be on the same file system, because rename does not copy across; otherwise
// the second rename fails and the first is undone.
std::variant<std::filesystem::path, std::string> swapFolders(const std::filesystem::path& running,
                                                             const std::filesystem::path& replacement,
                                                             std::uint64_t runningBuild) {
    const std::string base = running.filename().string() + ".old-" + std::to_string(runningBuild);
    std::filesystem::path old = running.parent_path() / base;
    std::error_code error;
    // For "/opt/Quillet" at build 120 this tries "Quillet.old-120", then "Quillet.old-120-2", then
    // "-3". Even a dangling link counts as taken, because the link itself is examined.
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(old, error)); ++n) {
        old = running.parent_path() / (base + "-" + std::to_string(n));
    }
    // From here until the second rename succeeds, nothing exists at the running path.
    std::filesystem::rename(running, old, error);
    if (error) {
        return "cannot move the running folder aside: " + error.message();
    }
    std::filesystem::rename(replacement, running, error);
    if (error) {
        // Saved first, so the message reports why the swap failed, apart from how the undo went.
        const std::string reason = error.message();
        std::error_code undo;
        std::filesystem::rename(old, running, undo);
        return "cannot put the new folder in place: " + reason +
               (undo ? "; the old folder stays at " + old.string() : std::string());
    }
    return old;
}

int removeOldCopies(const std::filesystem::path& running) {
    const std::string prefix = running.filename().string() + ".old-";
    int removed = 0;
    std::error_code error;
    // Stepped with error codes: the folder may change meanwhile, and this runs where nothing catches.
    for (std::filesystem::directory_iterator it(running.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const std::filesystem::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        // Only the names swapFolders gives: digits, optionally "-" and more digits.
        const std::string rest = name.substr(prefix.size());
        const std::size_t dash = rest.find('-');
        // "Quillet.old-120-2" leaves "120-2", which splits into "120" and "2" and qualifies;
        // "Quillet.old-backup" does not. Without a dash, substr takes the whole rest.
        const bool ours = parseBuildNumber(rest.substr(0, dash)) &&
                          (dash == std::string::npos || parseBuildNumber(rest.substr(dash + 1)));
        // Kept apart from `error`, which the loop condition tests, so one entry that cannot be
        // examined or removed does not end the sweep.
        std::error_code status;
        // is_directory follows links, hence the second test: a link bearing such a name is left
        // alone.
        if (ours && entry.is_directory(status) && !entry.is_symlink(status)) {
            std::error_code removal;
            std::filesystem::remove_all(entry.path(), removal);
            // A folder removed only in part is not counted, and its remains can be taken by a
            // later call.
            removed += removal ? 0 : 1;
        }
    }
    return removed;
}

} // namespace quillet
