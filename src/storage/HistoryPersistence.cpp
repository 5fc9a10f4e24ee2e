#include "storage/HistoryPersistence.h"

#include <system_error>

#include "common/AppIdentity.h"
#include "common/Logging.h"
#include "storage/HistoryStore.h"
#include "storage/KeptAside.h"

namespace quillet {

namespace {

// What cannot be read in full is kept before the next save replaces it with what was read.
WordloomHistory loadKeepingTheUnreadable(const std::filesystem::path& file) {
    const std::optional<Bytes> bytes = HistoryStore::read(file);
    Readability readability = Readability::whole;
    WordloomHistory history = WordloomHistory::load(bytes, &readability);
    std::error_code error;
    if (!bytes &&
        std::filesystem::symlink_status(file, error).type() != std::filesystem::file_type::not_found &&
        !error) {
        readability = Readability::none; // something is there, but not a file that could be read
    }
    if (readability == Readability::whole) {
        return history;
    }
    if (const std::optional<std::filesystem::path> aside = kept_aside::keep(file)) {
        qCWarning(lcStorage, "the history %s could not be read in full (%zu items read); kept as %s",
                  file.c_str(), history.items.size(), aside->c_str());
    } else {
        qCWarning(lcStorage, "the history %s could not be read in full (%zu items read) nor kept aside",
                  file.c_str(), history.items.size());
    }
    return history;
}

} // namespace

HistoryPersistence::HistoryPersistence(std::filesystem::path file)
    : m_file(std::move(file))
    , m_executor(QString::fromLatin1(kBundleIdentifier) + ".history") {}

// Plain functions, not coroutines: the jobs are built outside any coroutine body (see Async.h on
// lambda captures in coroutines with GCC 12).
QCoro::Task<WordloomHistory> HistoryPersistence::loadStored() {
    return m_executor.run([file = m_file] { return loadKeepingTheUnreadable(file); });
}

QCoro::Task<bool> HistoryPersistence::store(std::optional<std::vector<HistoryItem>> items) {
    return m_executor.run([file = m_file, items = std::move(items)] {
        const bool stored = items ? HistoryStore::save(WordloomHistory{*items}.encoded(), file)
                                  : HistoryStore::save(std::nullopt, file);
        if (!stored) {
            qCWarning(lcStorage, "the history could not be saved to %s; the file there is kept as it was",
                      file.c_str());
        }
        return stored;
    });
}

} // namespace quillet
