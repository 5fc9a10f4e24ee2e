#pragma once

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
void save(const std::optional<Bytes>& data);
void save(const std::optional<Bytes>& data, const std::filesystem::path& file);

// The whole file, or nothing when it cannot be read.
std::optional<Bytes> read();
std::optional<Bytes> read(const std::filesystem::path& file);

} // namespace HistoryStore

} // namespace quillet
