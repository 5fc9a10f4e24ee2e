#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The rules for where a portable copy of Quillet belongs: whether the running copy is inside an
// applications folder, which folder a move goes to, and what to do with a copy already there. Pure:
// the callers read the file system and hand in what they found.
namespace quillet::InstallLocationPolicy {

// Where copies are installed, as a value, so that one set of rules serves every layout. The system
// destination is `systemFolder` / `appName`, the per-user one is home / `userFolder` / `appName`.
struct Destinations {
    // The system-wide applications folder; also the folder tested for writing.
    std::filesystem::path systemFolder;
    // The per-user applications folder, relative to the home directory.
    std::filesystem::path userFolder;
    // The name of the copy's folder.
    std::string appName;
};

// The Linux layout: "/opt/Quillet" for everyone, "~/Applications/Quillet" for one user.
Destinations linuxDestinations();

enum class Plan {
    move,         // no copy at the destination: copy there
    replace,      // an older or unidentifiable copy is there: trash it and copy
    openExisting, // a copy of the same or a newer build is there: open it instead
};

// The marker of a path the system runs a freshly downloaded copy from, read-only and randomized.
inline constexpr std::string_view kTranslocationMarker = "/AppTranslocation/";

std::filesystem::path systemDestination(const Destinations& destinations);
std::filesystem::path userDestination(const std::filesystem::path& home, const Destinations& destinations);

bool isTranslocated(const std::filesystem::path& path);

// False for a translocated path; otherwise whether the path, with ".", ".." and repeated separators
// removed, lies below the system applications folder or below home / `userFolder`.
bool isInApplications(const std::filesystem::path& path, const std::filesystem::path& home,
                      const Destinations& destinations);

bool shouldOffer(const std::filesystem::path& path, const std::filesystem::path& home, bool suppressed,
                 const Destinations& destinations);

// The system destination when a copy is there; otherwise the per-user destination when the system
// folder is not writable or a per-user copy exists; otherwise the system destination.
std::filesystem::path destination(const std::filesystem::path& home,
                                  const std::function<bool(const std::filesystem::path&)>& exists,
                                  bool systemApplicationsWritable, const Destinations& destinations);

// A build number compared as a signed 64-bit decimal integer (an optional sign, then digits only);
// anything else is unidentifiable.
std::optional<long long> parseBuildNumber(std::string_view text);

Plan plan(const std::optional<std::string>& currentBuild, bool existingExists,
          const std::optional<std::string>& existingBuild);

} // namespace quillet::InstallLocationPolicy
