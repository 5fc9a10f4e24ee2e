#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <variant>

#include <QByteArray>

namespace quillet {

// The steps that turn a downloaded update archive into the running portable folder. Each is a plain
// blocking function: the updater runs them on a thread of their own, never on the main thread.

enum class ArchiveCheck { valid, unreadable, wrongLength, badSignature, noKey };

// Whether `archive` is exactly `length` bytes long and `signature` (64 bytes) is an Ed25519 signature
// over all of it by `publicKey` (32 bytes). Nothing is unpacked before this says valid.
ArchiveCheck verifyArchive(const std::filesystem::path& archive, std::int64_t length,
                           const QByteArray& signature, const QByteArray& publicKey);

// Extracts the gzip'd tar `archive` into the empty folder `into` with /bin/tar and returns the one
// top-level folder it held. The members are listed and checked first: every member must sit under one
// top-level folder, with no absolute path, no ".." and no escaped characters, and be a regular file, a
// folder or a link whose target stays inside that folder (nothing beneath a link). The modes are
// not taken as they are: the umask applies, and set-user-ID, set-group-ID and world-write bits are
// removed. A requested `stop` ends tar at once. An error text (for the log) otherwise.
std::variant<std::filesystem::path, std::string> unpackArchive(const std::filesystem::path& archive,
                                                               const std::filesystem::path& into,
                                                               std::stop_token stop = {});

// Whether `folder` is a portable folder (AppRun and bin/quillet executable, build information) of a
// build above `currentBuild`; an error text otherwise.
std::variant<std::uint64_t, std::string> checkReplacementFolder(const std::filesystem::path& folder,
                                                                std::uint64_t currentBuild);

// Puts `replacement` where `running` is, by rename: `running` becomes "<name>.old-<build>" (a free
// variant of it) beside itself, then `replacement` takes its name. If the second rename fails the
// first is undone. Returns where the old copy went, or an error text; on error `running` is intact.
std::variant<std::filesystem::path, std::string> swapFolders(const std::filesystem::path& running,
                                                             const std::filesystem::path& replacement,
                                                             std::uint64_t runningBuild);

// Removes the copies swapFolders set aside beside `running` ("<name>.old-<build>" folders) once the
// new copy runs; returns how many were removed.
int removeOldCopies(const std::filesystem::path& running);

// The name pattern (for QTemporaryDir) of the folder an update downloads and unpacks into, beside
// `running` so that the final rename stays on one file system: ".<name>-update-XXXXXX".
std::string stagingFolderPattern(const std::filesystem::path& running);

// Removes the staging folders an update left beside `running` when the process ended before it
// could (a crash, a power cut); returns how many were removed. Only names of the pattern above.
int removeStagingFolders(const std::filesystem::path& running);

} // namespace quillet
