#pragma once

#include <filesystem>
#include <string>

#include "platform/LoginItem.h"

namespace quillet::platform {

// The login item as an XDG autostart entry, "<config home>/autostart/org.quillet.Quillet.desktop",
// whose Exec line starts the executable Quillet was started from. Registering writes the entry
// atomically (a session starting at that moment sees the old entry or the new one); unregistering
// removes it. Main thread.
class LoginItemXdgAutostart final : public LoginItem {
public:
    // `executable`: the program to start at login. `configHome`: empty means $XDG_CONFIG_HOME when it
    // is an absolute path, else ~/.config.
    explicit LoginItemXdgAutostart(std::filesystem::path executable, std::filesystem::path configHome = {});

    bool registerItem() override;
    // Succeeds when the entry is gone afterwards (also when there was none).
    bool unregisterItem() override;

    const std::filesystem::path& entryPath() const { return m_entry; }

    // The entry's text for `executable`.
    static std::string desktopEntry(const std::filesystem::path& executable);

private:
    std::filesystem::path m_executable;
    std::filesystem::path m_entry;
};

} // namespace quillet::platform
