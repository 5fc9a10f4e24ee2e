#include "platform/linux/session/LoginItemXdgAutostart.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <QByteArray>
#include <QDir>
#include <QSaveFile>
#include <QString>

#include "common/AppIdentity.h"
#include "common/DesktopEntry.h"
#include "common/Localization.h"
#include "common/Logging.h"

namespace quillet::platform {

namespace {

std::filesystem::path homeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::filesystem::path(home)
                         : std::filesystem::path(QDir::homePath().toStdString());
}

std::filesystem::path xdgFolder(const char* variable, const char* fallback) {
    if (const char* xdg = std::getenv(variable); xdg && *xdg == '/') {
        return xdg;
    }
    return homeFolder() / fallback;
}

// Makes `link` a symbolic link to `target`, replacing only a link that was there; the new link is
// made under a temporary name and renamed over, so the entry never names a missing link.
bool makeLink(const std::filesystem::path& link, const std::filesystem::path& target) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(link, error);
    if (std::filesystem::is_symlink(status)) {
        if (std::filesystem::read_symlink(link, error) == target && !error) {
            return true;
        }
    } else if (std::filesystem::exists(status)) {
        return false; // something of the user's own: not replaced
    }
    const std::filesystem::path temporary = link.parent_path() / ("." + link.filename().string() + ".new");
    std::filesystem::remove(temporary, error);
    std::filesystem::create_symlink(target, temporary, error);
    if (error) {
        return false;
    }
    if (std::rename(temporary.c_str(), link.c_str()) != 0) {
        std::filesystem::remove(temporary, error);
        return false;
    }
    return true;
}

} // namespace

LoginItemXdgAutostart::LoginItemXdgAutostart(std::filesystem::path executable,
                                             std::filesystem::path configHome, std::filesystem::path dataHome)
    : m_executable(std::move(executable))
    , m_entry((configHome.empty() ? xdgFolder("XDG_CONFIG_HOME", ".config") : configHome) / "autostart" /
              (std::string(kBundleIdentifier) + ".desktop"))
    , m_launcher((dataHome.empty() ? xdgFolder("XDG_DATA_HOME", ".local/share") : dataHome) /
                 kApplicationName / "quillet-at-login") {}

std::string LoginItemXdgAutostart::desktopEntry(const std::filesystem::path& path) {
    // No quotes: a plain path means the same to every reader, quoted or not, and the shell that
    // some starters use would take the quoting rules of desktop entries differently.
    return std::string("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=") +
           kApplicationName +
           "\n"
           "Exec=" +
           path.string() +
           "\n"
           "TryExec=" +
           path.string() +
           "\n"
           "Icon=" +
           kBundleIdentifier +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::filesystem::path LoginItemXdgAutostart::plainProgramPath() {
    if (desktopEntryPlainPath(m_executable.string())) {
        return m_executable;
    }
    if (!desktopEntryPlainPath(m_launcher.string())) {
        // Short, for the status bar; the paths are in the log.
        m_failureReason = localized("パスに使えない文字があり、ログイン時に起動できません。");
        qCWarning(lcApp, "not registered to start at login: neither %s nor %s is a plain path",
                  m_executable.c_str(), m_launcher.c_str());
        return {};
    }
    std::error_code error;
    std::filesystem::create_directories(m_launcher.parent_path(), error);
    if (!makeLink(m_launcher, m_executable)) {
        m_failureReason = localized("起動用リンクを作れず、ログイン時に起動できません。");
        qCWarning(lcApp, "not registered to start at login: the link %s cannot be made", m_launcher.c_str());
        return {};
    }
    return m_launcher;
}

bool LoginItemXdgAutostart::registerItem() {
    m_failureReason.clear();
    const std::filesystem::path program = plainProgramPath();
    if (program.empty()) {
        return false;
    }
    const QString directory = QString::fromStdString(m_entry.parent_path().string());
    if (!QDir().mkpath(directory)) {
        return false;
    }
    QSaveFile file(QString::fromStdString(m_entry.string()));
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    const std::string text = desktopEntry(program);
    if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool LoginItemXdgAutostart::unregisterItem() {
    m_failureReason.clear();
    std::error_code error;
    std::filesystem::remove(m_entry, error);
    const bool removed = !error && !std::filesystem::exists(m_entry, error);
    // The link is Quillet's own; anything else of that name is left alone.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(m_launcher, error))) {
        std::filesystem::remove(m_launcher, error);
    }
    return removed;
}

} // namespace quillet::platform
