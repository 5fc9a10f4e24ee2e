#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/HistoryPersistence.h"
#include "storage/HistoryStore.h"
#include "support/TestSupport.h"

namespace {

using quillet::Bytes;
using quillet::HistoryItem;
using quillet::WordloomHistory;
namespace HistoryStore = quillet::HistoryStore;
using quillet::test::ScopedEnvironment;
using quillet::test::TemporaryDirectory;

mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::vector<std::filesystem::path> entriesOf(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        out.push_back(e.path().filename());
    }
    return out;
}

TEST(HistoryStore, LocationFollowsXdgDataHome) {
    {
        ScopedEnvironment data("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(HistoryStore::url(), "/srv/data/Wordloom/history.json");
    }
    ScopedEnvironment home("HOME", "/home/someone");
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative/path")}) {
        ScopedEnvironment data("XDG_DATA_HOME", value);
        EXPECT_EQ(HistoryStore::url(), "/home/someone/.local/share/Wordloom/history.json");
    }
}

TEST(HistoryStore, SaveCreatesThePrivateDirectoryAndFile) {
    TemporaryDirectory tmp;
    ScopedEnvironment data("XDG_DATA_HOME", (tmp.path() / "nested" / "share").string());
    const auto file = HistoryStore::url();
    HistoryStore::save(Bytes("{\"items\":[]}"));
    EXPECT_EQ(HistoryStore::read(), Bytes("{\"items\":[]}"));
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_EQ(modeOf(tmp.path() / "nested"), 0700u) << "intermediate directories are created private too";
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(entriesOf(file.parent_path()), std::vector<std::filesystem::path>{"history.json"})
        << "no temporary file is left behind";

    // An existing file with wider permissions is narrowed by the next save.
    chmod(file.c_str(), 0644);
    HistoryStore::save(Bytes("{\"items\":[1]}"));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(HistoryStore::read(), Bytes("{\"items\":[1]}"));
}

TEST(HistoryStore, AbsentBytesDeleteTheFileAndKeepTheDirectory) {
    TemporaryDirectory tmp;
    const auto file = tmp.path() / "Wordloom" / "history.json";
    HistoryStore::save(std::nullopt, file); // nothing there: nothing happens, nothing reported
    EXPECT_FALSE(std::filesystem::exists(file));
    HistoryStore::save(Bytes("x"), file);
    ASSERT_TRUE(std::filesystem::exists(file));
    HistoryStore::save(std::nullopt, file);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(std::filesystem::is_directory(file.parent_path()));
    EXPECT_EQ(HistoryStore::read(file), std::nullopt);
}

TEST(HistoryStore, FailuresAreSilent) {
    TemporaryDirectory tmp;
    // The folder's name is taken by a file: the directory cannot be made, nothing is written.
    std::ofstream(tmp.path() / "Wordloom") << "not a folder";
    const auto file = tmp.path() / "Wordloom" / "history.json";
    HistoryStore::save(Bytes("x"), file);
    HistoryStore::save(std::nullopt, file);
    EXPECT_EQ(HistoryStore::read(file), std::nullopt);
    std::ifstream kept(tmp.path() / "Wordloom");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a folder");
}

// A child process writes; the parent checks what a reader finds. Runs the child body and exits.
template <typename Body> pid_t forkChild(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    return pid;
}

TEST(HistoryStore, AFullDiskNeverTruncatesTheHistory) {
    TemporaryDirectory tmp;
    const auto file = tmp.path() / "Wordloom" / "history.json";
    const Bytes old(20000, 'o');
    HistoryStore::save(old, file);

    // RLIMIT_FSIZE makes every write past 64 KiB fail as a full disk does (EFBIG instead of ENOSPC).
    const pid_t child = forkChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{65536, 65536};
        setrlimit(RLIMIT_FSIZE, &limit);
        HistoryStore::save(Bytes(1 << 20, 'n'), file);
    });
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(HistoryStore::read(file), old);
    EXPECT_EQ(entriesOf(file.parent_path()), std::vector<std::filesystem::path>{"history.json"})
        << "the partial temporary file is removed";
}

TEST(HistoryStore, AWriterKilledAtAnyMomentLeavesAWholeFile) {
    TemporaryDirectory tmp;
    const auto file = tmp.path() / "Wordloom" / "history.json";
    // Two versions, each a valid document of a few MB, so that a kill often lands mid-write.
    WordloomHistory a;
    WordloomHistory b;
    for (int i = 0; i < 6000; ++i) {
        a.items.push_back(
            HistoryItem{quillet::Uuid::random(), quillet::Date{double(i)}, "A", std::string(200, 'a'), "a"});
        b.items.push_back(
            HistoryItem{quillet::Uuid::random(), quillet::Date{double(i)}, "B", std::string(300, 'b'), "b"});
    }
    const Bytes bytesA = *a.encoded();
    const Bytes bytesB = *b.encoded();
    HistoryStore::save(bytesA, file);

    for (int round = 0; round < 12; ++round) {
        const pid_t child = forkChild([&] {
            for (;;) {
                HistoryStore::save(bytesB, file);
                HistoryStore::save(bytesA, file);
            }
        });
        usleep(useconds_t(3000 + round * 1700));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        const std::optional<Bytes> now = HistoryStore::read(file);
        ASSERT_TRUE(now);
        EXPECT_TRUE(*now == bytesA || *now == bytesB) << "round " << round << ": " << now->size() << " bytes";
        EXPECT_EQ(modeOf(file), 0600u);
    }
}

TEST(HistoryPersistence, JobsRunOneAtATimeInArrivalOrder) {
    TemporaryDirectory tmp;
    quillet::HistoryPersistence persistence(tmp.path() / "history.json");
    auto& executor = persistence.executor();
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<QFuture<void>> futures;
    for (int i = 0; i < 50; ++i) {
        futures.push_back(executor.submit([&, i] {
            if (running.fetch_add(1) != 0) {
                overlapped = true;
            }
            order.push_back(i); // safe only because jobs never overlap
            if (i % 7 == 0) {
                usleep(500);
            }
            running.fetch_sub(1);
        }));
    }
    for (auto& f : futures) {
        f.waitForFinished();
    }
    EXPECT_FALSE(overlapped);
    std::vector<int> expected(50);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
}

TEST(HistoryPersistence, StoreAndLoadThroughTheExecutor) {
    TemporaryDirectory tmp;
    ScopedEnvironment data("XDG_DATA_HOME", tmp.path().string());
    quillet::HistoryPersistence persistence;

    EXPECT_EQ(quillet::test::runTask(persistence.loadStored()), WordloomHistory{})
        << "no file: empty history";

    const WordloomHistory h{{HistoryItem{}, HistoryItem{}}};
    ASSERT_TRUE(quillet::test::runTask(persistence.store(h.items)));
    EXPECT_EQ(quillet::test::runTask(persistence.loadStored()), h);

    std::ofstream(HistoryStore::url()) << "{\"items\":[{\"id\":1}]}";
    EXPECT_EQ(quillet::test::runTask(persistence.loadStored()), WordloomHistory{})
        << "malformed file: empty history";

    ASSERT_TRUE(quillet::test::runTask(persistence.store(std::nullopt)));
    EXPECT_FALSE(std::filesystem::exists(HistoryStore::url()));
}

} // namespace
