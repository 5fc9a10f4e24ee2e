#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillet {

// Where the running copy of Quillet lives, in the two forms it ships in: a portable folder (AppRun,
// bin/quillet, share/, build-info) that may be moved and updated by Quillet itself, or files installed
// by the package manager under /usr, which only apt replaces.
struct AppBundle {
    enum class Form { portableFolder, packageManager, buildTree };

    Form form = Form::buildTree;
    // The portable folder ("…/Quillet"); for the other forms the folder holding the executable.
    std::filesystem::path location;

    // The copy this process runs from, judged by the path of its executable.
    static AppBundle current();
    // The form of the copy whose executable is `executable`.
    static AppBundle forExecutable(const std::filesystem::path& executable);
};

// The name of the build-information file at the top of a portable folder.
inline constexpr const char* kBuildInfoFileName = "build-info";

// The name of the list, at the top of a portable folder, of everything the package put in it: one
// path a line, relative to the folder, a folder's with a trailing "/", the list itself among them.
inline constexpr const char* kManifestFileName = "manifest";

// Why `folder` is not exactly a portable folder as shipped (a real folder holding every entry of its
// list and nothing else), or nothing when it is. Stops at the first entry the list lacks, so that a
// large folder that is no copy (a whole Downloads folder) is judged quickly.
std::optional<std::string> shippedLayoutMismatch(const std::filesystem::path& folder);

// The build number written in `folder`'s build-information file ("build=NNN" line); nothing when the
// file is missing, unreadable or has no such line.
std::optional<std::string> buildNumber(const std::filesystem::path& folder);

// The shell script of the relaunch: waits until process `pid` has ended, polling every 0.2 s, then
// starts "$1"/AppRun. The folder is the script's first positional argument, never script text.
std::string relaunchScript(long long pid);

// Starts a shell that waits until this process has exited, polling every 0.2 s, and then starts the
// portable folder `folder` through its AppRun; the folder is passed as a positional argument, never
// read by the shell as script. False when the shell could not be started.
bool startRelaunch(const std::filesystem::path& folder);

} // namespace quillet
