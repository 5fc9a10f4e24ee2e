#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/Async.h"
#include "storage/HistoryStore.h"
#include "storage/WordloomHistory.h"

namespace quillet {

// Owns the serial executor on which every operation on one history file runs: at most one at a time,
// in the order they were asked for, never on the main thread. The jobs carry their data by value and
// refer to nothing else; destroying the owner waits for the jobs already asked for.
class HistoryPersistence {
public:
    explicit HistoryPersistence(std::filesystem::path file = HistoryStore::url());

    // Reads the stored history tolerantly (see WordloomHistory::load). When the file could not be read
    // in full, or something else is at its path, that is kept aside first (kept_aside::keep) and the
    // log says where; what could be read is returned.
    QCoro::Task<WordloomHistory> loadStored();

    // Encodes and stores `items`; nothing deletes the stored history. An encoding failure also deletes.
    // False, and a line in the log, when the file could not be written (the old one stays).
    QCoro::Task<bool> store(std::optional<std::vector<HistoryItem>> items);

    SerialExecutor& executor() { return m_executor; }

    const std::filesystem::path& file() const { return m_file; }

private:
    const std::filesystem::path m_file;
    // Last, so that it is destroyed first: its destructor waits for the jobs that use m_file.
    SerialExecutor m_executor;
};

} // namespace quillet
