/*
 * Works out from the executable's path and its neighbouring files how the program was installed,
 * reads its build number, compares a folder with its list of shipped files, and starts a
 * replacement process. The functions keep no state between calls and work on the folder they are
 * given. A relaunch needs a folder with AppRun at its top, which is what the portable form
 * returns.
 */
#include "AppBundle.h"

#include <fstream>
#include <set>

#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace quillet {

// Needs an existing QCoreApplication, from which Qt takes the path.
AppBundle AppBundle::current() {
    return forExecutable(QCoreApplication::applicationFilePath().toStdString());
}

AppBundle AppBundle::forExecutable(const std::filesystem::path& executable) {
    const std::filesystem::path binFolder = executable.parent_path();
    const std::filesystem::path top = binFolder.parent_path();
    // With an error code these checks return false instead of throwing, so an unreadable marker
    // file counts as absent.
    std::error_code error;
    if (binFolder.filename() == "bin" && std::filesystem::is_regular_file(top / "AppRun", error) &&
        std::filesystem::is_regular_file(top / kBuildInfoFileName, error)) {
        return {Form::portableFolder, top};
    }
    if (top == "/usr" || top == "/usr/local") {
        // Here the folder is the executable's own, not the one above: /usr/bin/app gives /usr/bin,
        // whereas a portable /opt/x/bin/app gives /opt/x.
        return {Form::packageManager, binFolder};
    }
    return {Form::buildTree, binFolder};
}

std::optional<std::string> buildNumber(const std::filesystem::path& folder) {
    std::ifstream file(folder / kBuildInfoFileName);
    std::string line;
    while (file && std::getline(file, line)) {
        // Matches only at the start of a line, and the first match wins: "build=42" gives "42",
        // and a bare "build=" gives an empty string rather than no value.
        if (line.rfind("build=", 0) == 0) {
            return line.substr(6);
        }
    }
    return std::nullopt;
}

std::optional<std::string> shippedLayoutMismatch(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    // symlink_status does not follow links, so a link to a folder is refused too.
    if (!fs::is_directory(fs::symlink_status(folder, error))) {
        return std::string("not a folder");
    }
    // The list of a real package is a few kilobytes; a larger one is not ours.
    constexpr std::uintmax_t kMaximumManifestBytes = 1024 * 1024;
    const fs::path manifest = folder / kManifestFileName;
    if (!fs::is_regular_file(fs::symlink_status(manifest, error)) ||
        fs::file_size(manifest, error) > kMaximumManifestBytes || error) {
        return std::string("no list of the shipped files");
    }
    // A set, so that a line listed twice counts once in the final comparison with `found`.
    std::set<std::string> listed;
    std::ifstream file(manifest);
    for (std::string line; std::getline(file, line);) {
        if (!line.empty()) {
            listed.insert(line);
        }
    }
    std::size_t found = 0;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, error);
    // A failed increment also ends the loop, which is why `error` must be looked at again before
    // the counts are compared.
    for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        const fs::file_status status = it->symlink_status(error);
        if (error) {
            break;
        }
        std::string relative = it->path().lexically_relative(folder).string();
        if (fs::is_directory(status)) {
            // Folders are listed with a trailing slash, so a file standing where "lib/" is
            // expected does not match.
            relative += '/';
        }
        if (!listed.contains(relative)) {
            return "not shipped: " + relative;
        }
        ++found;
    }
    if (error) {
        return "cannot read the folder: " + error.message();
    }
    // Each entry found was listed, so a difference can only mean absent ones: 10 listed and 8
    // found gives "missing 2 shipped entries".
    if (found != listed.size()) {
        return "missing " + std::to_string(listed.size() - found) + " shipped entries";
    }
    return std::nullopt;
}

std::string relaunchScript(long long pid) {
    // Signal 0 only tests whether the process exists, so the loop lasts until it has exited.
    return "while /bin/kill -0 " + std::to_string(pid) +
           " 2>/dev/null; do /bin/sleep 0.2; done; exec \"$1\"/AppRun";
}

bool startRelaunch(const std::filesystem::path& folder) {
    // After the script, "sh" becomes $0 and the folder $1, so spaces or quotes in its path are not
    // parsed as script. The result tells only whether the shell started; the caller must still
    // quit.
    return QProcess::startDetached(QStringLiteral("/bin/sh"),
                                   {QStringLiteral("-c"), QString::fromStdString(relaunchScript(::getpid())),
                                    QStringLiteral("sh"), QString::fromStdString(folder.string())});
}

} // namespace quillet
