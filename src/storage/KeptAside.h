#pragma once

#include <filesystem>
#include <optional>

namespace quillet::kept_aside {

// How many set-aside copies of one file are kept; the oldest go first.
inline constexpr int kMaximumCopies = 3;

// Keeps what is at `file` beside it as "<file name>.unreadable-<UTC date and time>"
// ("history.json.unreadable-20270103T074138.123456789Z"; "-2", "-3", ... when that name is taken), before a
// save replaces what could not be read in full. A regular file is copied byte for byte (mode 0600) and stays
// where it is, so that what was read from it is not lost either if Quillet ends before its next save;
// anything else at the path (a FIFO, a folder, a device, a dangling link) is moved, so that the save can put
// a file there. Then removes the oldest such names of `file` beyond kMaximumCopies (never a folder). Never
// blocks on what it finds. Gives the name it used, or nothing when it could not keep it.
std::optional<std::filesystem::path> keep(const std::filesystem::path& file);

} // namespace quillet::kept_aside
