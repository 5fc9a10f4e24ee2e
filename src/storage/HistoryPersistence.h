#pragma once

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/Async.h"
#include "storage/WordloomHistory.h"

namespace quillet {

// Owns the serial executor on which every history file operation runs: at most one at a time, in the
// order they were asked for, never on the main thread. The jobs carry their data by value and refer to
// nothing else, so a job may outlive whoever asked for it.
class HistoryPersistence {
public:
    static HistoryPersistence& shared();

    // Reads the stored history: an unreadable file or a malformed one gives the empty history.
    QCoro::Task<WordloomHistory> loadStored();

    // Encodes and stores `items`; nothing deletes the stored history. An encoding failure also deletes.
    QCoro::Task<> store(std::optional<std::vector<HistoryItem>> items);

    SerialExecutor& executor() { return m_executor; }

private:
    HistoryPersistence();
    SerialExecutor m_executor;
};

} // namespace quillet
