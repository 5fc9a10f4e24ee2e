/*
 * Starts the program at login by keeping one desktop entry file in the autostart folder, and stops
 * doing so by deleting it. The constructor fixes the entry's path once, so registering and
 * unregistering act on the same file even if the environment changes later. The file's presence is
 * the only record of the registration; no flag is kept in memory.
 */
#include "platform/linux/session/LoginItemXdgAutostart.h"

#include <cstdlib>
#include <system_error>

#include <QByteArray>
#include <QDir>
#include <QSaveFile>
#include <QString>

#include "common/AppIdentity.h"
#include "common/DesktopEntry.h"

namespace quillet::platform {

namespace {

std::filesystem::path defaultConfigHome() {
    // A relative value such as "conf" is ignored and falls through to the home directory, since it
    // would depend on the working directory.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        return xdg;
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : QDir::homePath().toStdString()) / ".config";
}

} // namespace

LoginItemXdgAutostart::LoginItemXdgAutostart(std::filesystem::path executable,
                                             std::filesystem::path configHome)
    : m_executable(std::move(executable))
    , m_entry((configHome.empty() ? defaultConfigHome() : configHome) / "autostart" /
              (std::string(kBundleIdentifier) + ".desktop")) {}

std::string LoginItemXdgAutostart::desktopEntry(const std::filesystem::path& executable) {
    return std::string("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=") +
           kApplicationName +
           "\n"
           "Exec=" +
           desktopEntryExecArgument(executable.string()) +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool LoginItemXdgAutostart::registerItem() {
    const QString directory = QString::fromStdString(m_entry.parent_path().string());
    // mkpath also succeeds when the folder already exists, so registering again simply rewrites
    // the entry.
    if (!QDir().mkpath(directory)) {
        return false;
    }
    QSaveFile file(QString::fromStdString(m_entry.string()));
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    const std::string text = desktopEntry(m_executable);
    // After a short write the temporary file is discarded and an earlier entry stays as it was.
    if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool LoginItemXdgAutostart::unregisterItem() {
    std::error_code error;
    // Removing a missing file sets no error, so an entry that was already gone counts as success.
    std::filesystem::remove(m_entry, error);
    return !error && !std::filesystem::exists(m_entry, error);
}

} // namespace quillet::platform
