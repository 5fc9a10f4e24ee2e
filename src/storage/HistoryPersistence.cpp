#include "storage/HistoryPersistence.h"

#include "common/AppIdentity.h"
#include "storage/HistoryStore.h"

namespace quillet {

HistoryPersistence::HistoryPersistence(std::filesystem::path file)
    : m_file(std::move(file))
    , m_executor(QString::fromLatin1(kBundleIdentifier) + ".history") {}

// Plain functions, not coroutines: the jobs are built outside any coroutine body (see Async.h on
// lambda captures in coroutines with GCC 12).
QCoro::Task<WordloomHistory> HistoryPersistence::loadStored() {
    return m_executor.run([file = m_file] { return WordloomHistory::load(HistoryStore::read(file)); });
}

QCoro::Task<> HistoryPersistence::store(std::optional<std::vector<HistoryItem>> items) {
    return m_executor.run([file = m_file, items = std::move(items)] {
        if (!items) {
            HistoryStore::save(std::nullopt, file);
            return;
        }
        HistoryStore::save(WordloomHistory{*items}.encoded(), file);
    });
}

} // namespace quillet
