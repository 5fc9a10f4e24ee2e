#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "install/AppBundle.h"
#include "install/InstallLocationPolicy.h"

namespace quillet {

class InstallAlerts;

namespace platform {
class KeyValueStore;
}

// Offers, once per launch and before anything else starts, to move a portable copy of Quillet that
// runs from outside an applications folder (from Downloads, say) into one and to reopen it from there,
// or to open the copy of the same or a newer build already installed there. Updates replace the
// installed copy in place, which only works there. A copy installed by the package manager is never
// offered anything: apt owns it.
//
// Main thread only; the alerts are modal.
namespace AppMover {

// What the mover touches besides the folders it copies, so that it can run on real folders in a
// temporary home. forThisProcess() fills in the real ones.
struct Services {
    // The copy this process runs from.
    AppBundle running;
    // The running copy's build number; nothing when unknown.
    std::optional<std::string> currentBuild;
    // Empty when the home directory is unavailable.
    std::filesystem::path home;
    InstallLocationPolicy::Destinations destinations;
    // Where a desktop entry and an icon put the moved copy into the application menu: the per-user
    // data folder ($XDG_DATA_HOME) for a per-user copy, `systemDataFolder` for a system-wide one.
    std::filesystem::path userDataFolder;
    std::filesystem::path systemDataFolder;

    platform::KeyValueStore* defaults = nullptr;
    InstallAlerts* alerts = nullptr;

    // Whether the current user may create files in a folder.
    std::function<bool(const std::filesystem::path&)> isWritable;
    // Moves a file or folder to the trash; the failure's description, or nothing on success.
    std::function<std::optional<std::string>(const std::filesystem::path&)> moveToTrash;
    // Starts the copy at the given folder once this process has ended, and ends this process.
    std::function<void(const std::filesystem::path&)> relaunch;

    static Services forThisProcess(platform::KeyValueStore& defaults, InstallAlerts& alerts);
};

inline constexpr const char* kPromptSuppressedKey = "installLocationPromptSuppressed";
inline constexpr const char* kReregisterLoginItemKey = "reregisterLoginItemAfterMove";

// The check of the launch sequence. True when the application is ending in order to reopen from the
// applications folder; the caller then starts nothing else.
bool offerMoveIfNeeded(Services& services);

// The build number in a portable folder's build-information file.
using quillet::buildNumber;

struct InstallFailure {
    std::string description;
};

// Copies the portable folder `source` to `dest` (trashing what is at `dest` first when `replacing`),
// then trashes `source`. Refused unless `source` is exactly the folder as shipped, and, when
// `replacing`, `dest` is too; without `replacing`, nothing may be at `dest`. The copy is made next to `dest`
// under a temporary name and only then put in place, so a copy that fails part-way leaves both the running
// copy and the one at `dest` as they were.
std::optional<InstallFailure> install(const std::filesystem::path& source, const std::filesystem::path& dest,
                                      bool replacing, Services& services);

// Writes the desktop entry and the icon that show the copy at `folder` in the application menu, into
// the data folder matching where the copy is. False when either could not be written.
bool registerMenuEntry(const std::filesystem::path& folder, const Services& services);

void relaunch(const std::filesystem::path& folder, Services& services);
// `reason`, when given, says first why this copy is not moved automatically.
void showManualMoveAlert(Services& services, const std::string& reason = {});
void showFailureAlert(const InstallFailure& failure, Services& services);

} // namespace AppMover
} // namespace quillet
