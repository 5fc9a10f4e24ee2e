#pragma once

#include <filesystem>
#include <string>

#include "platform/LoginItem.h"

namespace quillet::platform {

// The login item as an XDG autostart entry, "<config home>/autostart/org.quillet.Quillet.desktop",
// that starts the executable Quillet was started from. Some session starters (openbox's
// xdg-autostart among them) hand the raw Exec value to `sh -c`, and GLib refuses an Exec value with
// a stray %, so quoting by the desktop entry rules is not enough: Exec and TryExec name a path made
// only of characters that no shell and no desktop entry parser treats specially
// (desktopEntryPlainPath). When the executable's own path is not like that, they name a link to it,
// "<data home>/Quillet/quillet-at-login"; when that path is not either, registering fails and
// failureReason() says why. TryExec makes a session skip the entry once the program (or the link's
// target) is gone. Registering writes the entry atomically (a session starting at that moment sees
// the old entry or the new one); unregistering removes it and the link. Main thread.
class LoginItemXdgAutostart final : public LoginItem {
public:
    // `executable`: the program to start at login. `configHome`, `dataHome`: empty means
    // $XDG_CONFIG_HOME and $XDG_DATA_HOME when they are absolute paths, else ~/.config and
    // ~/.local/share.
    explicit LoginItemXdgAutostart(std::filesystem::path executable, std::filesystem::path configHome = {},
                                   std::filesystem::path dataHome = {});

    bool registerItem() override;
    // Succeeds when the entry is gone afterwards (also when there was none).
    bool unregisterItem() override;
    std::string failureReason() const override { return m_failureReason; }

    const std::filesystem::path& entryPath() const { return m_entry; }
    const std::filesystem::path& launcherPath() const { return m_launcher; }

    // The entry's text for a program at `path`, which must be a plain path.
    static std::string desktopEntry(const std::filesystem::path& path);

private:
    // The path for Exec: the executable's own, or the link made to it. Empty on failure.
    std::filesystem::path plainProgramPath();

    std::filesystem::path m_executable;
    std::filesystem::path m_entry;
    std::filesystem::path m_launcher;
    std::string m_failureReason;
};

} // namespace quillet::platform
