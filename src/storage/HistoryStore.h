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
// file and leaves the directory. Every failure leaves the existing file as it was and gives false.
// A writer killed mid-save leaves its temporary file ("." + file name + "." + six letters or
// digits) beside the history; deleting the history and reading it remove those of this user.
bool save(const std::optional<Bytes>& data);
bool save(const std::optional<Bytes>& data, const std::filesystem::path& file);

// Of a history file larger than this, only the first kMaximumFileSize bytes are read: the newest
// items, as the list is stored newest first (the reader keeps the complete items of a cut file).
// Far above what the largest history takes (10000 items of a few hundred characters each are a few
// MB); it only keeps a hostile or broken file from filling memory.
inline constexpr std::int64_t kMaximumFileSize = std::int64_t(64) << 20;

// The file (at most its first kMaximumFileSize bytes), or nothing when it cannot be read: when it is
// missing or is not a regular file (a FIFO, a device, a folder, also behind a link). It never blocks
// on what it finds at the path and changes nothing there. Also removes what interrupted saves left
// behind (see save()).
std::optional<Bytes> read();
std::optional<Bytes> read(const std::filesystem::path& file);

} // namespace HistoryStore

} // namespace quillet
