#include "UpdateArchive.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include <sodium.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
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
constexpr int kTarTimeoutMs = 5 * 60 * 1000;
constexpr int kTarPollMs = 100;

// `output` is filled only when tar ended by itself; `error` stays empty exactly when `ok` is true.
struct TarRun {
    bool ok = false;
    QByteArray output;
    std::string error;
};

// /bin/tar with fixed arguments, no shell, the C locale (so that its listing is not translated). Ended
// (and waited for) as soon as `stop` is requested: a quit must not leave it running.
TarRun runTar(const QStringList& arguments, const std::stop_token& stop) {
    QProcess tar;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    tar.setProcessEnvironment(environment);
    tar.start(kTar, arguments);
    if (!tar.waitForStarted()) {
        return {false, {}, "cannot start " + kTar.toStdString()};
    }
    tar.closeWriteChannel();
    QElapsedTimer elapsed;
    elapsed.start();
    while (tar.state() != QProcess::NotRunning && !tar.waitForFinished(kTarPollMs)) {
        const bool stopped = stop.stop_requested();
        if (stopped || elapsed.hasExpired(kTarTimeoutMs)) {
            tar.kill();
            tar.waitForFinished();
            return {false, {}, stopped ? "tar was stopped" : "tar did not finish"};
        }
    }
    TarRun run;
    run.output = tar.readAllStandardOutput();
    run.ok = tar.exitStatus() == QProcess::NormalExit && tar.exitCode() == 0;
    if (!run.ok) {
        run.error = "tar failed: " + tar.readAllStandardError().trimmed().left(500).toStdString();
    }
    return run;
}

// The components of one member name (without "." and empty ones), or nothing when the name is
// refused.
std::optional<std::vector<std::string>> memberComponents(const std::string& name) {
    // tar escapes unusual characters (newlines among them) with backslashes; such names are refused
    // rather than decoded.
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos) {
        return std::nullopt;
    }
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        std::string component = name.substr(start, end - start);
        if (component == "..") {
            return std::nullopt;
        }
        if (!component.empty() && component != ".") {
            components.push_back(std::move(component));
        }
        start = end + 1;
    }
    if (components.empty()) {
        return std::nullopt;
    }
    return components;
}

std::string joined(const std::vector<std::string>& components, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        path += (i ? "/" : "") + components[i];
    }
    return path;
}

// One member of the archive as its listing gives it.
struct Member {
    std::vector<std::string> components;
    char type = '?';    // the first letter of the verbose listing: '-' file, 'd' folder, 'l' link, …
    std::string target; // a link's target
};

// The name and what follows it in one line of `tar -tv --numeric-owner`: the line with its first five
// fields (mode, owner, size, date, time) and the one space after them removed.
std::optional<std::string> verboseRest(const std::string& line) {
    std::size_t at = 0;
    for (int field = 0; field < 5; ++field) {
        at = line.find_first_not_of(' ', at);
        at = at == std::string::npos ? at : line.find(' ', at);
        if (at == std::string::npos) {
            return std::nullopt;
        }
    }
    return line.substr(at + 1);
}

// Why the link `link` would point outside the archive's top folder, or nothing when it stays inside.
// Walked component by component: ".." may not climb above the extraction folder, and the walk may not
// pass through another link, whose own target would change where ".." leads.
std::optional<std::string> linkEscape(const Member& link, const std::set<std::string>& links) {
    if (link.target.empty() || link.target.front() == '/' || link.target.find('\\') != std::string::npos) {
        return std::string("refused link target");
    }
    std::vector<std::string> path(link.components.begin(), link.components.end() - 1);
    std::vector<std::string> steps;
    std::size_t start = 0;
    while (start <= link.target.size()) {
        const std::size_t end = std::min(link.target.find('/', start), link.target.size());
        std::string step = link.target.substr(start, end - start);
        if (!step.empty() && step != ".") {
            steps.push_back(std::move(step));
        }
        start = end + 1;
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i] == "..") {
            if (path.empty()) {
                return std::string("link target above the folder");
            }
            path.pop_back();
            continue;
        }
        path.push_back(steps[i]);
        if (i + 1 < steps.size() && links.contains(joined(path, path.size()))) {
            return std::string("link target through another link");
        }
    }
    if (path.empty() || path.front() != link.components.front()) {
        return std::string("link target outside the folder");
    }
    return std::nullopt;
}

// The members of `archive` from its two listings (names alone, and verbose for the types and link
// targets), or why the archive is refused: anything but files, folders and links that stay inside
// one top folder.
std::variant<std::vector<Member>, std::string> listMembers(const QString& archive,
                                                           const std::stop_token& stop) {
    const TarRun names = runTar({QStringLiteral("-tzf"), archive}, stop);
    if (!names.ok) {
        return names.error;
    }
    const TarRun details =
        runTar({QStringLiteral("-tvzf"), archive, QStringLiteral("--numeric-owner")}, stop);
    if (!details.ok) {
        return details.error;
    }
    QList<QByteArray> nameLines = names.output.split('\n');
    QList<QByteArray> detailLines = details.output.split('\n');
    nameLines.removeAll(QByteArray());
    detailLines.removeAll(QByteArray());
    if (nameLines.size() != detailLines.size()) {
        return std::string("the archive's listings differ");
    }
    std::vector<Member> members;
    std::set<std::string> links;
    for (qsizetype i = 0; i < nameLines.size(); ++i) {
        const std::string name = nameLines[i].toStdString();
        const std::string detail = detailLines[i].toStdString();
        const std::string shown = "\"" + name.substr(0, 200) + "\"";
        std::optional<std::vector<std::string>> components = memberComponents(name);
        if (!components) {
            return "refused member name " + shown;
        }
        Member member{std::move(*components), detail.front(), {}};
        switch (member.type) {
        case '-':
        case 'd':
            break;
        case 'l': {
            const std::optional<std::string> rest = verboseRest(detail);
            const std::string arrow = name + " -> ";
            if (!rest || rest->rfind(arrow, 0) != 0) {
                return "unreadable link " + shown;
            }
            member.target = rest->substr(arrow.size());
            links.insert(joined(member.components, member.components.size()));
            break;
        }
        default:
            // Devices, FIFOs, hard links (which may name a file through a link) and the rarer types.
            return "refused member type '" + std::string(1, member.type) + "' of " + shown;
        }
        members.push_back(std::move(member));
    }
    if (members.empty()) {
        return std::string("the archive is empty");
    }
    for (const Member& member : members) {
        if (member.components.front() != members.front().components.front()) {
            return std::string("the archive has more than one top-level entry");
        }
        // Nothing is put beneath a link: tar would write wherever the link points.
        for (std::size_t n = 1; n < member.components.size(); ++n) {
            if (links.contains(joined(member.components, n))) {
                return "member beneath a link \"" + joined(member.components, member.components.size()) +
                       "\"";
            }
        }
        if (member.type == 'l') {
            if (const std::optional<std::string> escape = linkEscape(member, links)) {
                return *escape + " \"" + joined(member.components, member.components.size()) + " -> " +
                       member.target.substr(0, 200) + "\"";
            }
        }
    }
    return members;
}

// What tar made of the archive, checked again on disk: only files, folders and links, and no
// set-user-ID, set-group-ID or world-writable modes. An error text otherwise.
std::optional<std::string> checkAndTidyExtracted(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(folder, error);
    for (const std::filesystem::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        struct stat status {};
        if (::lstat(it->path().c_str(), &status) != 0) {
            return "cannot read " + it->path().string();
        }
        if (S_ISLNK(status.st_mode)) {
            continue;
        }
        if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
            return "unexpected file type at " + it->path().string();
        }
        const mode_t tidy = status.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID | S_IWOTH);
        if (tidy != (status.st_mode & 07777) && ::chmod(it->path().c_str(), tidy) != 0) {
            return "cannot change the mode of " + it->path().string();
        }
    }
    if (error) {
        return "cannot walk the unpacked folder: " + error.message();
    }
    return std::nullopt;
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

std::variant<std::filesystem::path, std::string>
unpackArchive(const std::filesystem::path& archive, const std::filesystem::path& into, std::stop_token stop) {
    const QString archivePath = QString::fromStdString(archive.string());
    auto listed = listMembers(archivePath, stop);
    if (auto* refusal = std::get_if<std::string>(&listed)) {
        return *refusal;
    }
    const std::string top = std::get<std::vector<Member>>(listed).front().components.front();
    // The archive's modes are not taken as they are (root's default): the umask applies, and what
    // remains is tidied below.
    const TarRun extraction = runTar(
        {QStringLiteral("-xzf"), archivePath, QStringLiteral("-C"), QString::fromStdString(into.string()),
         QStringLiteral("--no-same-owner"), QStringLiteral("--no-same-permissions")},
        stop);
    if (!extraction.ok) {
        return extraction.error;
    }
    const std::filesystem::path folder = into / top;
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, error))) {
        return std::string("the archive's top-level entry is not a folder");
    }
    if (const std::optional<std::string> problem = checkAndTidyExtracted(folder)) {
        return *problem;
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

namespace quillet {

std::string stagingFolderPattern(const std::filesystem::path& running) {
    return "." + running.filename().string() + "-update-XXXXXX";
}

int removeStagingFolders(const std::filesystem::path& running) {
    const std::string pattern = stagingFolderPattern(running);
    const std::string prefix = pattern.substr(0, pattern.size() - 6);
    int removed = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(running.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Only the names the updater gives: the prefix and six letters or digits.
        const bool ours = name.size() == pattern.size() && name.rfind(prefix, 0) == 0 &&
                          std::all_of(name.begin() + std::ptrdiff_t(prefix.size()), name.end(),
                                      [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
        std::error_code status;
        if (ours && it->is_directory(status) && !it->is_symlink(status)) {
            std::error_code removal;
            std::filesystem::remove_all(it->path(), removal);
            removed += removal ? 0 : 1;
        }
    }
    return removed;
}

} // namespace quillet
