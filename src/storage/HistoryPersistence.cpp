#include "storage/HistoryPersistence.h"

#include "common/AppIdentity.h"
#include "storage/HistoryStore.h"

namespace quillet {

HistoryPersistence::HistoryPersistence()
    : m_executor(QString::fromLatin1(kBundleIdentifier) + ".history") {}

HistoryPersistence& HistoryPersistence::shared() {
    // Never destroyed: a job still queued at exit must not find its executor gone.
    static HistoryPersistence* instance = new HistoryPersistence();
    return *instance;
}

// Plain functions, not coroutines: the jobs are built outside any coroutine body (see Async.h on
// lambda captures in coroutines with GCC 12).
QCoro::Task<WordloomHistory> HistoryPersistence::loadStored() {
    return m_executor.run([] { return WordloomHistory::load(HistoryStore::read()); });
}

QCoro::Task<> HistoryPersistence::store(std::optional<std::vector<HistoryItem>> items) {
    return m_executor.run([items = std::move(items)] {
        if (!items) {
            HistoryStore::save(std::nullopt);
            return;
        }
        HistoryStore::save(WordloomHistory{*items}.encoded());
    });
}

} // namespace quillet
