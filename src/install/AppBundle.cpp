/*
 * Works out from the executable's path how this copy is installed, reads its build number and
 * starts its successor.
 */
#include "AppBundle.h"

#include <fstream>

#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace quillet {

AppBundle AppBundle::current() {
    return forExecutable(QCoreApplication::applicationFilePath().toStdString());
}

AppBundle AppBundle::forExecutable(const std::filesystem::path& executable) {
    const std::filesystem::path binFolder = executable.parent_path();
    const std::filesystem::path top = binFolder.parent_path();
    std::error_code error;
    // For /opt/Quillet/bin/quillet, top is /opt/Quillet. The error code keeps a failed file check
    // from throwing; it just counts as no.
    if (binFolder.filename() == "bin" && std::filesystem::is_regular_file(top / "AppRun", error) &&
        std::filesystem::is_regular_file(top / kBuildInfoFileName, error)) {
        return {Form::portableFolder, top};
    }
    if (top == "/usr" || top == "/usr/local") {
        return {Form::packageManager, binFolder};
    }
    return {Form::buildTree, binFolder};
}

std::optional<std::string> buildNumber(const std::filesystem::path& folder) {
    std::ifstream file(folder / kBuildInfoFileName);
    std::string line;
    while (file && std::getline(file, line)) {
        // Searching back from position 0 matches only at the line start: "build=512" gives "512",
        // and "build=" an empty string.
        if (line.rfind("build=", 0) == 0) {
            return line.substr(6);
        }
    }
    return std::nullopt;
}

// Signal 0 only tests that the process exists, so the loop ends once the pid is gone.
std::string relaunchScript(long long pid) {
    return "while /bin/kill -0 " + std::to_string(pid) +
           " 2>/dev/null; do /bin/sleep 0.2; done; exec \"$1\"/AppRun";
}

// The extra "sh" becomes $0, which makes the folder $1.
bool startRelaunch(const std::filesystem::path& folder) {
    return QProcess::startDetached(QStringLiteral("/bin/sh"),
                                   {QStringLiteral("-c"), QString::fromStdString(relaunchScript(::getpid())),
                                    QStringLiteral("sh"), QString::fromStdString(folder.string())});
}

} // namespace quillet
