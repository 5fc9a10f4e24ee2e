/*
 * Decides from path text and build numbers alone whether a copy should be moved, where to, and
 * what happens to one already there. shouldOffer rests on isInApplications, which compares
 * normalized paths. destination picks the folder, and plan weighs the two build numbers once it is
 * known whether that folder is taken. Nothing is remembered between calls, and symbolic links are
 * not resolved, so two spellings that differ by a link count as different places.
 */
#include "install/InstallLocationPolicy.h"

#include <charconv>

namespace quillet::InstallLocationPolicy {

namespace {

// The path with ".", ".." and repeated separators removed, and without a trailing separator, so that
// "/opt/./Quillet/" and "/opt/Quillet" compare alike.
std::string standardized(const std::filesystem::path& path) {
    std::string text = path.lexically_normal().string();
    // The size test keeps the root as "/"; stripped to nothing, it would count as no folder in
    // startsWithFolder.
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// Expects `path` to be standardized already. The added separator lets "/opt" match "/opt/Quillet"
// but not "/optional/Quillet", and the folder itself does not count as lying below itself.
bool startsWithFolder(const std::string& path, const std::filesystem::path& folder) {
    const std::string prefix = standardized(folder);
    if (prefix.empty() || prefix == ".") {
        return false;
    }
    const std::string withSeparator = prefix.back() == '/' ? prefix : prefix + '/';
    return path.rfind(withSeparator, 0) == 0;
}

} // namespace

Destinations linuxDestinations() {
    return {.systemFolder = "/opt", .userFolder = "Applications", .appName = "Quillet"};
}

std::filesystem::path systemDestination(const Destinations& destinations) {
    return destinations.systemFolder / destinations.appName;
}

std::filesystem::path userDestination(const std::filesystem::path& home, const Destinations& destinations) {
    return home / destinations.userFolder / destinations.appName;
}

bool isTranslocated(const std::filesystem::path& path) {
    return path.string().find(kTranslocationMarker) != std::string::npos;
}

bool isInApplications(const std::filesystem::path& path, const std::filesystem::path& home,
                      const Destinations& destinations) {
    // Tested first, so the marker outweighs a location that would otherwise match.
    if (isTranslocated(path)) {
        return false;
    }
    const std::string standard = standardized(path);
    if (startsWithFolder(standard, destinations.systemFolder)) {
        return true;
    }
    // Without a home directory there is no per-user folder (a relative one would match nothing).
    return !home.empty() && startsWithFolder(standard, home / destinations.userFolder);
}

bool shouldOffer(const std::filesystem::path& path, const std::filesystem::path& home, bool suppressed,
                 const Destinations& destinations) {
    return !suppressed && !isInApplications(path, home, destinations);
}

std::filesystem::path destination(const std::filesystem::path& home,
                                  const std::function<bool(const std::filesystem::path&)>& exists,
                                  bool systemApplicationsWritable, const Destinations& destinations) {
    const std::filesystem::path system = systemDestination(destinations);
    // A system copy wins even when its folder is not writable, so no second copy is placed in the
    // home folder beside it.
    if (exists(system)) {
        return system;
    }
    const std::filesystem::path user = userDestination(home, destinations);
    if (!systemApplicationsWritable || exists(user)) {
        return user;
    }
    return system;
}

std::optional<long long> parseBuildNumber(std::string_view text) {
    // from_chars takes a "-" but no "+"; the digits after the sign must be all there is.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // from_chars would accept the minus left behind, and "+-5" would pass as -5.
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    if (text.empty()) {
        return std::nullopt;
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: a number too large for 64 bits sets the error, while "12.3" parses as
    // 12 without one and only leaves `end` at the dot.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

Plan plan(const std::optional<std::string>& currentBuild, bool existingExists,
          const std::optional<std::string>& existingBuild) {
    if (!existingExists) {
        return Plan::move;
    }
    const std::optional<long long> current = currentBuild ? parseBuildNumber(*currentBuild) : std::nullopt;
    const std::optional<long long> existing = existingBuild ? parseBuildNumber(*existingBuild) : std::nullopt;
    if (!current || !existing) {
        return Plan::replace;
    }
    // With build 120 running, an existing 119 is replaced, while 120 or 121 is opened.
    return *existing < *current ? Plan::replace : Plan::openExisting;
}

} // namespace quillet::InstallLocationPolicy
