#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/Values.h"

namespace quillet {

// Stateless operations on the history file. Call them only as jobs of HistoryPersistence, so that
// at most one file operation runs at a time.
namespace HistoryStore {

// $XDG_DATA_HOME (when set to an absolute path), else ~/.local/share; then "Wordloom/history.json".
std::filesystem::path url();

// Bytes present: writes them as the history file, atomically (a reader sees the old file or the new
// one, never a part), in a directory of mode 0700, with file mode 0600. Bytes absent: deletes the
// file and leaves the directory. Every failure is silent and leaves the existing file as it was.
// A writer killed mid-save leaves its temporary file ("." + file name + "." + six letters or
// digits) beside the history; deleting the history and reading it remove those of this user.
void save(const std::optional<Bytes>& data);
void save(const std::optional<Bytes>& data, const std::filesystem::path& file);

// A history file larger than this reads as unreadable. Far above what the largest history takes
// (10000 items of a few hundred characters each are a few MB); it only keeps a hostile or broken
// file from filling memory.
inline constexpr std::int64_t kMaximumFileSize = std::int64_t(64) << 20;

// The whole file, or nothing when it cannot be read: when it is missing, is not a regular file (a
// FIFO, a device, a folder, also behind a link) or is larger than kMaximumFileSize. It never blocks
// on what it finds at the path. Also removes what interrupted saves left behind (see save()).
std::optional<Bytes> read();
std::optional<Bytes> read(const std::filesystem::path& file);

} // namespace HistoryStore

} // namespace quillet
