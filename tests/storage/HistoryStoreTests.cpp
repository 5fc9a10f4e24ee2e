/*
 * Exercises saving, reading and deleting the history file on a real disk, first through plain
 * store calls and then through the persistence object that runs such work as queued jobs. Where a
 * writer must be killed, run out of space or perhaps hang, the work happens in a forked child; the
 * parent collects its exit status and then inspects what is on disk. The later tests damage the
 * file on purpose and check how many items still load and what is kept beside it. Tests that rely
 * on the default location set the environment before they ask for the path or build the
 * persistence object.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/HistoryPersistence.h"
#include "storage/HistoryStore.h"
#include "storage/KeptAside.h"
#include "support/TestSupport.h"

namespace {

using quillet::Bytes;
using quillet::HistoryItem;
using quillet::WordloomHistory;
namespace HistoryStore = quillet::HistoryStore;
using quillet::test::ScopedEnvironment;
using quillet::test::TemporaryDirectory;

// The mask strips the file type bits, leaving permissions that compare directly with 0600u or
// 0700u. Links are followed. If stat fails, the expectation records it and the zeroed struct makes
// the result 0.
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Gives bare names without the folder, in whatever order the file system lists them. Comparing the
// result directly with a list therefore works only for folders holding at most one entry; anything
// longer has to be sorted first.
std::vector<std::filesystem::path> entriesOf(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        out.push_back(e.path().filename());
    }
    return out;
}

TEST(HistoryStore, LocationFollowsXdgDataHome) {
    {
        // The block ends this override before the fallback cases set the same variable again.
        ScopedEnvironment data("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(HistoryStore::url(), "/srv/data/Wordloom/history.json");
    }
    ScopedEnvironment home("HOME", "/home/someone");
    // Absent, empty and relative values all count as not set, so the path is built from HOME. The
    // XDG rules call for absolute paths; taking "relative/path" as it is would make the location
    // depend on the working directory.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative/path")}) {
        ScopedEnvironment data("XDG_DATA_HOME", value);
        EXPECT_EQ(HistoryStore::url(), "/home/someone/.local/share/Wordloom/history.json");
    }
}

TEST(HistoryStore, SaveCreatesThePrivateDirectoryAndFile) {
    TemporaryDirectory tmp;
    // Two levels are missing here, "nested" and "share", so the save has to create a chain of
    // folders and not just the last one.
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
    // A missing file reads as no value, which is distinct from a file holding zero bytes.
    EXPECT_EQ(HistoryStore::read(file), std::nullopt);
}

TEST(HistoryStore, FailuresAreSilent) {
    TemporaryDirectory tmp;
    // The folder's name is taken by a file: the directory cannot be made, nothing is written.
    std::ofstream(tmp.path() / "Wordloom") << "not a folder";
    const auto file = tmp.path() / "Wordloom" / "history.json";
    // With a plain file in the middle of the path, neither writing nor deleting can succeed. Both
    // report it through their result and do not throw.
    EXPECT_FALSE(HistoryStore::save(Bytes("x"), file));
    EXPECT_FALSE(HistoryStore::save(std::nullopt, file));
    EXPECT_EQ(HistoryStore::read(file), std::nullopt);
    std::ifstream kept(tmp.path() / "Wordloom");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a folder");
}

// A child process writes; the parent checks what a reader finds. Runs the child body and exits; an
// exception ends the child too (exit status 99) instead of running the rest of the tests in it.
template <typename Body> pid_t forkChild(Body body) {
    // The child starts with a copy of the parent's memory, so a body may use captured locals, but
    // nothing it changes there comes back. Only files and the exit status reach the parent.
    const pid_t pid = fork();
    if (pid == 0) {
        try {
            body();
        } catch (...) {
            _exit(99);
        }
        // _exit skips static destructors, exit handlers and the flushing of stdio buffers. A
        // normal exit could print the parent's buffered test output a second time.
        _exit(0);
    }
    return pid;
}

TEST(HistoryStore, AFullDiskNeverTruncatesTheHistory) {
    TemporaryDirectory tmp;
    const auto file = tmp.path() / "Wordloom" / "history.json";
    // 20000 bytes fit well under the 65536-byte limit set below, and the letter differs from the
    // new content, so any mixture or cut would show in the comparison.
    const Bytes old(20000, 'o');
    HistoryStore::save(old, file);

    // RLIMIT_FSIZE makes every write past 64 KiB fail as a full disk does (EFBIG instead of ENOSPC).
    const pid_t child = forkChild([&] {
        // The default action of SIGXFSZ ends the process. Ignoring it turns the oversized write
        // into an ordinary error that the save has to handle.
        signal(SIGXFSZ, SIG_IGN);
        // The new content is 1 << 20 = 1048576 bytes, sixteen times the limit, so the write breaks
        // off part way. The limit is set in the child because it holds for the whole process, and
        // an unprivileged process cannot raise a lowered hard limit again.
        rlimit limit{65536, 65536};
        setrlimit(RLIMIT_FSIZE, &limit);
        if (!HistoryStore::save(Bytes(1 << 20, 'n'), file)) {
            // Status 3 stands for a save that returned false. Were the save to claim success, the
            // child would end with 0, and an exception would give 99.
            _exit(3);
        }
    });
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << "the failed save is reported";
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
    // The two versions differ in length and in letters, so a file put together from parts of both
    // equals neither. The text alone comes to 6000 * 200 = 1.2 million bytes for one and 6000 *
    // 300 = 1.8 million for the other.
    for (int i = 0; i < 6000; ++i) {
        a.items.push_back(
            HistoryItem{quillet::Uuid::random(), quillet::Date{double(i)}, "A", std::string(200, 'a'), "a"});
        b.items.push_back(
            HistoryItem{quillet::Uuid::random(), quillet::Date{double(i)}, "B", std::string(300, 'b'), "b"});
    }
    // Encoding happens once, before any fork, so the child's loop spends its time saving and the
    // parent has exact bytes to compare with.
    const Bytes bytesA = *a.encoded();
    const Bytes bytesB = *b.encoded();
    // The first kill may land before the child has completed a single save. Without this file the
    // read after it could rightly find nothing, and the assertion on it would fail.
    HistoryStore::save(bytesA, file);

    for (int round = 0; round < 12; ++round) {
        const pid_t child = forkChild([&] {
            // The loop has no way out of its own; the signal from the parent is what ends it.
            for (;;) {
                HistoryStore::save(bytesB, file);
                HistoryStore::save(bytesA, file);
            }
        });
        // The wait grows from 3.0 ms in round 0 to 3000 + 11 * 1700 = 21700 µs in round 11, which
        // spreads the kills over different stages of a save.
        usleep(useconds_t(3000 + round * 1700));
        kill(child, SIGKILL);
        // Once the child is reaped it can no longer touch the file, so the read below sees a
        // settled state.
        waitpid(child, nullptr, 0);
        const std::optional<Bytes> now = HistoryStore::read(file);
        ASSERT_TRUE(now);
        EXPECT_TRUE(*now == bytesA || *now == bytesB) << "round " << round << ": " << now->size() << " bytes";
        EXPECT_EQ(modeOf(file), 0600u);
    }
}

// The names of the temporary files of interrupted saves found beside `file`.
std::vector<std::string> leftoversOf(const std::filesystem::path& file) {
    // The pattern is a dot, the file's name, another dot and six letters or digits, the shape of
    // ".history.json.Zz09aB". The match must cover the whole name, so longer or shorter endings do
    // not count.
    const std::regex temporary("\\." + file.filename().string() + "\\.[A-Za-z0-9]{6}");
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
        if (std::regex_match(e.path().filename().string(), temporary)) {
            out.push_back(e.path().filename().string());
        }
    }
    return out;
}

// Kills a writer that saves two large versions in turn, `kills` times at varying moments, so that
// most kills land in the middle of a write.
void killWritersMidSave(const std::filesystem::path& file, const Bytes& a, const Bytes& b, int kills) {
    // The caller saves a first version beforehand, so that a whole history exists whenever the
    // first kill lands. Every child is reaped before the next one starts, which means two writers
    // never run at once.
    for (int round = 0; round < kills; ++round) {
        const pid_t child = forkChild([&] {
            for (;;) {
                HistoryStore::save(b, file);
                HistoryStore::save(a, file);
            }
        });
        // The remainder keeps the wait between 3.0 and 21.7 ms however many rounds are asked for;
        // round 12 waits as long as round 0.
        usleep(useconds_t(3000 + (round % 12) * 1700));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}

TEST(HistoryStore, TranscriptsLeftByKilledSavesAreRemovedAtStartAndOnDelete) {
    TemporaryDirectory tmp;
    const auto file = tmp.path() / "Wordloom" / "history.json";
    const Bytes a(3 << 20, 'a');
    const Bytes b(2 << 20, 'b');
    HistoryStore::save(a, file);

    killWritersMidSave(file, a, b, 30);
    // How many kills leave a file behind depends on the machine's speed, so the number is recorded
    // and shown in messages but never asserted.
    const size_t left = leftoversOf(file).size();
    RecordProperty("leftoversAfter30Kills", int(left));
    // Always at least one, so that both cleanings below are tested even when no kill hit a write.
    std::ofstream(file.parent_path() / ".history.json.Zz09aB") << "an interrupted save";

    // Start-up: the first read clears them and still finds a whole history.
    const std::optional<Bytes> stored = HistoryStore::read(file);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored == a || *stored == b);
    // The read has to come before this check, since the read is what removes the leftovers. The
    // count in the message was taken before the planted file was added.
    EXPECT_EQ(leftoversOf(file), std::vector<std::string>{}) << left << " left by 30 kills";
    EXPECT_EQ(entriesOf(file.parent_path()), std::vector<std::filesystem::path>{"history.json"});

    // Switching history off (through the executor, as the controller does) clears them too.
    killWritersMidSave(file, a, b, 30);
    std::ofstream(file.parent_path() / ".history.json.Zz09aB") << "an interrupted save";
    // Creating the object does not stand in for the delete: the folder is expected to be empty
    // only after the stored "no history" has run to its end.
    quillet::HistoryPersistence persistence(file);
    ASSERT_TRUE(quillet::test::runTask(persistence.store(std::nullopt)));
    EXPECT_EQ(entriesOf(file.parent_path()), std::vector<std::filesystem::path>{})
        << "history and its temporary copies are gone";
}

// One table of names is planted and checked three times: around a read, a delete, and a delete
// with no history file present. Each near miss differs from a real temporary name in one respect,
// so a check that is too loose fails on a row that names the reason.
TEST(HistoryStore, CleaningRemovesOnlyThisFilesOwnTemporaries) {
    TemporaryDirectory tmp;
    const auto folder = tmp.path() / "Wordloom";
    const auto file = folder / "history.json";
    const auto outside = tmp.path() / "elsewhere.txt";

    struct Entry {
        const char* name;
        enum Kind { file, folder, link, otherUsersFile } kind;
        bool removed;
    };
    const Entry entries[] = {
        {".history.json.Ab12Cd", Entry::file, true},
        {".history.json.000000", Entry::file, true},
        {".history.json.Ab12C", Entry::file, false},    // five characters
        {".history.json.Ab12Cde", Entry::file, false},  // seven
        {".history.json.Ab-2Cd", Entry::file, false},   // not a letter or digit
        {"history.json.Ab12Cd", Entry::file, false},    // not hidden
        {".history.jsonXAb12Cd", Entry::file, false},   // no separating dot
        {".settings.json.Ab12Cd", Entry::file, false},  // another file's
        {".history.json.Dir123", Entry::folder, false}, // not a regular file
        {".history.json.Link12", Entry::link, false},   // links are neither followed nor removed
        {".history.json.Other1", Entry::otherUsersFile, false},
    };
    // Giving a file to another user takes root. Without it that row is neither planted nor
    // checked, and the rest of the table still runs.
    const bool canChown = geteuid() == 0;
    // Fills in only what is missing, so it can be called again after a cleaning to bring back the
    // removed rows while the surviving ones stay as they are.
    const auto plant = [&] {
        std::filesystem::create_directories(folder);
        std::ofstream(outside) << "kept";
        for (const Entry& e : entries) {
            const auto path = folder / e.name;
            // symlink_status looks at the entry itself. A plain existence check would follow the
            // link row and answer for the file it points to.
            if (std::filesystem::exists(std::filesystem::symlink_status(path))) {
                continue;
            }
            switch (e.kind) {
            case Entry::file:
                std::ofstream(path) << "x";
                break;
            case Entry::folder:
                std::filesystem::create_directory(path);
                break;
            case Entry::link:
                // The target lies outside the cleaned folder and really exists, so a cleaning that
                // followed the link would be noticed by the check on `outside`.
                std::filesystem::create_symlink(outside, path);
                break;
            case Entry::otherUsersFile:
                if (canChown) {
                    std::ofstream(path) << "x";
                    // Root has id 0, so any other id makes the file someone else's. A failed
                    // assertion leaves only this lambda, not the test around it.
                    ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
                }
                break;
            }
        }
    };
    const auto check = [&](const char* after) {
        for (const Entry& e : entries) {
            if (e.kind == Entry::otherUsersFile && !canChown) {
                continue;
            }
            // An entry counts as removed when nothing at all is left under its name. Comparing
            // that with the table catches both a leftover that stayed and a neighbour that was
            // wrongly deleted.
            EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(folder / e.name)), e.removed)
                << e.name << " after " << after;
        }
        EXPECT_TRUE(std::filesystem::exists(outside)) << after;
    };

    plant();
    HistoryStore::save(Bytes("{\"items\":[]}"), file);
    // Even the rows marked for removal must still be there: clearing belongs to reading and
    // deleting, not to saving. This has to be checked before the read below, which takes them
    // away.
    for (const Entry& e : entries) {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(folder / e.name)) ||
                    (e.kind == Entry::otherUsersFile && !canChown))
            << e.name << ": a save leaves the folder's other files alone";
    }
    // Clearing the temporaries must not disturb the history itself, so the bytes saved just before
    // come back whole.
    EXPECT_EQ(HistoryStore::read(file), Bytes("{\"items\":[]}"));
    check("the start-up read");

    plant();
    HistoryStore::save(std::nullopt, file);
    check("the delete");
    EXPECT_FALSE(std::filesystem::exists(file));

    // A delete when there is no history file still clears them.
    plant();
    // The delete above already removed history.json and planting does not bring it back, so this
    // call finds only temporaries to clear.
    HistoryStore::save(std::nullopt, file);
    check("a delete without a history file");
}

// What a child process gets from HistoryStore::read(path), or that it did not finish within 20 s
// (it is then killed). A child keeps a read that blocks or never ends from taking the test with it.
enum class ChildRead { nothing, bytes, hung, crashed };

// Turns the outcome into a word so that a failed comparison prints "hung" and not a number. Every
// enumerator has its case, and the last return also serves `crashed`, so each path yields a
// string.
const char* nameOf(ChildRead r) {
    switch (r) {
    case ChildRead::nothing:
        return "nothing";
    case ChildRead::bytes:
        return "bytes";
    case ChildRead::hung:
        return "hung";
    case ChildRead::crashed:
        break;
    }
    return "crashed";
}

// The address space the process has mapped now, in bytes.
rlim_t mappedNow() {
    // The first number in statm is the total size of the process's address space, counted in
    // pages, hence the multiplication by the page size.
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    statm >> pages;
    return rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
}

// The exit status carries the answer: 0 for nothing read, 1 for some bytes. Anything higher, or an
// end by a signal, counts as a crash, and running out of time is reported separately.
ChildRead readInChild(const std::filesystem::path& path) {
    // The limit covers memory that is already mapped, so a fixed figure could be used up before
    // the read begins. Measured in the parent just before the fork, it leaves the child 512 MiB on
    // top of what it inherits.
    const rlim_t allowed = mappedNow() + (rlim_t(512) << 20);
    const pid_t child = forkChild([&] {
        // An unbounded read fails here instead of filling the machine's memory.
        rlimit memory{allowed, allowed};
        setrlimit(RLIMIT_AS, &memory);
        // Ends the child here with the answer, ahead of the plain exit with 0 in forkChild. A
        // failed allocation throws and so ends as 99, which is reported as crashed.
        _exit(HistoryStore::read(path) ? 1 : 0);
    });
    // Waits for the child's end as an event (its pidfd becomes readable), with a bound.
    const int pidfd = int(syscall(SYS_pidfd_open, child, 0));
    EXPECT_GE(pidfd, 0) << strerror(errno);
    pollfd ready{pidfd, POLLIN, 0};
    // poll returns 1 when the child has ended, 0 after 20000 ms and -1 on an error. Only 1 counts
    // as ended; the other results, like a pidfd that could not be opened, lead to the kill below.
    const bool ended = pidfd >= 0 && poll(&ready, 1, 20000) == 1;
    if (pidfd >= 0) {
        close(pidfd);
    }
    if (!ended) {
        // The kill must come before waitpid, which would otherwise wait forever for a child stuck
        // in its read.
        kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!ended) {
        return ChildRead::hung;
    }
    // The signal test comes first because WEXITSTATUS has a meaning only for a child that exited
    // by itself.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        return ChildRead::crashed;
    }
    return WEXITSTATUS(status) == 1 ? ChildRead::bytes : ChildRead::nothing;
}

// Each kind of entry is placed at the history path and read in a child, so a read that blocks
// fails one row and does not stall the run. A link is judged by what it leads to: one to a regular
// file gives bytes, one to a FIFO or a device gives nothing.
TEST(HistoryStore, WhatIsNotARegularFileReadsAsNoHistoryWithoutBlocking) {
    TemporaryDirectory tmp;
    const auto regular = tmp.path() / "regular.json";
    std::ofstream(regular) << "{\"items\":[]}";
    const auto fifo = tmp.path() / "fifo";
    // Nobody ever opens this FIFO for writing, so a plain blocking open for reading would wait
    // without end.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        ChildRead expected;
    };
    const Case cases[] = {
        {"fifo", [](auto& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, ChildRead::nothing},
        {"link to a fifo", [&](auto& p) { std::filesystem::create_symlink(fifo, p); }, ChildRead::nothing},
        {"link to /dev/zero", [](auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
         ChildRead::nothing},
        {"folder", [](auto& p) { std::filesystem::create_directory(p); }, ChildRead::nothing},
        {"over the cap: its first part",
         [](auto& p) {
             std::ofstream(p) << "{";
             // Growing the file by resizing fills it with zero bytes after the "{" and needs no
             // real writing of that much data. One byte past the cap is the smallest size that
             // counts as over it.
             std::filesystem::resize_file(p, std::uintmax_t(HistoryStore::kMaximumFileSize) + 1);
         },
         ChildRead::bytes},
        {"at the cap",
         [](auto& p) {
             std::ofstream(p) << "{";
             std::filesystem::resize_file(p, std::uintmax_t(HistoryStore::kMaximumFileSize));
         },
         ChildRead::bytes},
        {"link to a regular file", [&](auto& p) { std::filesystem::create_symlink(regular, p); },
         ChildRead::bytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The position in the table names the folder, as in "0/Wordloom" and "1/Wordloom", so
        // nothing left by one case can reach the next.
        const auto folder = tmp.path() / std::to_string(&c - cases) / "Wordloom";
        std::filesystem::create_directories(folder);
        const auto file = folder / "history.json";
        c.make(file);
        // Taken without following links, so that a link replaced by its target would show as a
        // change of type.
        const auto before = std::filesystem::symlink_status(file).type();
        // The size is asked for only where there is one, since file_size throws for a FIFO or a
        // folder. For a link to a regular file it is the size of the target.
        const std::uintmax_t sizeBefore =
            std::filesystem::is_regular_file(file) ? std::filesystem::file_size(file) : 0;

        const ChildRead got = readInChild(file);
        EXPECT_STREQ(nameOf(got), nameOf(c.expected));

        // Whatever it was, it is still there as it was: only a save replaces it.
        EXPECT_EQ(std::filesystem::symlink_status(file).type(), before);
        if (std::filesystem::is_regular_file(file)) {
            EXPECT_EQ(std::filesystem::file_size(file), sizeBefore);
        }
    }
}

// Binary mode keeps the bytes exactly as stored. A file that cannot be opened gives an empty
// string and no error.
std::string contentsOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names "history.json.unreadable-<stamp>" beside `file`.
std::vector<std::filesystem::path> keptAside(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> out;
    // The listing gives bare names, so the folder is put back in front to make paths that the
    // callers can open or remove.
    for (const auto& name : entriesOf(file.parent_path())) {
        if (name.string().starts_with(file.filename().string() + ".unreadable-")) {
            out.push_back(file.parent_path() / name);
        }
    }
    // Directory order is arbitrary. After sorting by name, the copy with the highest stamp comes
    // last, and the check for the newest copy further down depends on that.
    std::sort(out.begin(), out.end());
    return out;
}

// Over the cap, the newest items (stored first) load; the whole file is kept aside before the next
// save replaces it.
TEST(HistoryStore, AnOversizedHistoryLoadsItsNewestItemsAndIsKeptAside) {
    TemporaryDirectory tmp;
    const auto file = tmp.path() / "Wordloom" / "history.json";
    WordloomHistory big;
    const std::string text(200'000, 'x');
    // Each item holds the text twice, 400000 bytes in all. Dividing the cap by that gives roughly
    // how many items fit, and 20 more put the file at least 19 * 400000 = 7.6 million bytes over
    // it.
    const size_t count = size_t(HistoryStore::kMaximumFileSize) / (2 * text.size()) + 20;
    for (size_t i = 0; i < count; ++i) {
        big.items.push_back(
            HistoryItem{quillet::Uuid::random(), quillet::Date{double(i)}, "app", text, text});
    }
    HistoryStore::save(big.encoded(), file);
    const std::uintmax_t size = std::filesystem::file_size(file);
    // Guards the setup: with a smaller file everything would load and nothing would need to be
    // kept aside.
    ASSERT_GT(size, std::uintmax_t(HistoryStore::kMaximumFileSize));

    quillet::HistoryPersistence persistence(file);
    const std::optional<WordloomHistory> loaded = quillet::test::runTask(persistence.loadStored());
    ASSERT_TRUE(loaded);
    // About count - 20 items fit by their text alone. The bound allows up to four fewer, for the
    // other fields and the item cut in the middle, while the next line demands that something was
    // really dropped.
    ASSERT_GT(loaded->items.size(), count - 25);
    ASSERT_LT(loaded->items.size(), count);
    // The loaded items must be the first ones of the original, unchanged and in order. The size
    // check above also ensures that this comparison cannot run past the end of `big`.
    EXPECT_TRUE(std::equal(loaded->items.begin(), loaded->items.end(), big.items.begin()));
    EXPECT_EQ(std::filesystem::file_size(file), size) << "reading it changed it";
    const auto aside = keptAside(file);
    // The copy is made by the load, before any save has been asked for, and the original stays in
    // place with its size unchanged.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(aside[0]), size);
    EXPECT_EQ(modeOf(aside[0]), 0600u);

    const WordloomHistory h{{HistoryItem{}}};
    EXPECT_EQ(quillet::test::runTask(persistence.store(h.items)), true);
    // The small file now reads in full and comes back equal to what was stored.
    EXPECT_EQ(quillet::test::runTask(persistence.loadStored()), h);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(std::filesystem::file_size(aside[0]), size) << "the copy outlives the save";
}

// What cannot be read in full is kept beside the file before a save replaces it, a bounded number
// of times; what is not a file at all is moved out of the way, so that the next save can be made.
TEST(HistoryPersistence, WhatCannotBeReadInFullIsKeptAsideFirst) {
    TemporaryDirectory tmp;
    const auto file = tmp.path() / "Wordloom" / "history.json";
    std::filesystem::create_directories(file.parent_path());
    quillet::HistoryPersistence persistence(file);
    // Two items let a case lose one and keep the other, which tells a partial rescue apart from
    // giving up on the whole file.
    const WordloomHistory two{{HistoryItem{}, HistoryItem{}}};
    const std::string text = *two.encoded();

    struct Case {
        const char* name;
        std::function<void()> make;
        size_t items;
        bool moved; // gone from the path after the load
    };
    // Cutting two characters takes off the closing "]}" and puts ",]}" there, so both items
    // survive. Cutting ten reaches into the second item, which leaves one.
    const Case cases[] = {
        {"a trailing comma", [&] { std::ofstream(file) << text.substr(0, text.size() - 2) + ",]}"; }, 2,
         false},
        {"cut", [&] { std::ofstream(file) << text.substr(0, text.size() - 10); }, 1, false},
        {"an item without a date",
         [&] {
             std::string broken = text;
             // find stops at the first match, so only the first item loses its date and the second
             // still loads. The 6 counts the word together with its quotes.
             broken.replace(broken.find("\"date\""), 6, "\"when\"");
             std::ofstream(file) << broken;
         },
         1, false},
        {"not JSON", [&] { std::ofstream(file) << "\x01\x02 nothing"; }, 0, false},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, 0, true},
        {"a folder", [&] { std::filesystem::create_directory(file); }, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies from the case before must go first, or the count of one below would not belong to
        // this case. remove_all is needed because a kept entry can itself be a folder.
        for (const auto& old : keptAside(file)) {
            std::filesystem::remove_all(old);
        }
        std::filesystem::remove(file);
        c.make();
        const auto before = std::filesystem::symlink_status(file).type();
        // Only a regular file is read here, because opening the FIFO would block the test itself.
        const std::string bytes = std::filesystem::is_regular_file(file) ? contentsOf(file) : "";

        const std::optional<WordloomHistory> loaded = quillet::test::runTask(persistence.loadStored());
        ASSERT_TRUE(loaded) << "the load never ended";
        EXPECT_EQ(loaded->items.size(), c.items);
        const auto aside = keptAside(file);
        ASSERT_EQ(aside.size(), 1u);
        // A FIFO must arrive as a FIFO and a folder as a folder: such entries are moved as they
        // are, not read and copied.
        EXPECT_EQ(std::filesystem::symlink_status(aside[0]).type(), before);
        if (before == std::filesystem::file_type::regular) {
            EXPECT_EQ(contentsOf(aside[0]), bytes);
        }
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(file)), !c.moved);

        // For the FIFO and the folder this works only because the load has freed the path. In
        // every case the rewritten file then reads in full, so the copy made earlier remains the
        // only one.
        EXPECT_EQ(quillet::test::runTask(persistence.store(loaded->items)), true);
        EXPECT_EQ(quillet::test::runTask(persistence.loadStored()), *loaded);
        EXPECT_EQ(keptAside(file).size(), 1u) << "a file read in full is not kept again";
    }

    // Loads that keep finding a broken file keep the newest few copies only.
    for (const auto& old : keptAside(file)) {
        std::filesystem::remove_all(old);
    }
    // Three loads more than the limit, each with its own number in the broken text, so that the
    // contents show which copies were kept.
    for (int i = 0; i < quillet::kept_aside::kMaximumCopies + 3; ++i) {
        // The stream is a temporary that closes at the end of the statement, so the bytes are on
        // file before the load starts.
        std::ofstream(file) << "{\"items\":[" << i;
        ASSERT_TRUE(quillet::test::runTask(persistence.loadStored()));
    }
    const auto aside = keptAside(file);
    ASSERT_EQ(aside.size(), size_t(quillet::kept_aside::kMaximumCopies));
    // The counter runs from 0 to kMaximumCopies + 2, so that last number has to be in the newest
    // copy. Dropping the newest in place of the oldest would fail here.
    EXPECT_EQ(contentsOf(aside.back()),
              "{\"items\":[" + std::to_string(quillet::kept_aside::kMaximumCopies + 2));
}

TEST(HistoryPersistence, AFailedSaveIsReported) {
    TemporaryDirectory tmp;
    std::ofstream(tmp.path() / "Wordloom") << "not a folder";
    quillet::HistoryPersistence persistence(tmp.path() / "Wordloom" / "history.json");
    // The failure travels from the file system through the queued job to the caller, for a save
    // with an item and for a delete alike.
    EXPECT_EQ(quillet::test::runTask(persistence.store(std::vector<HistoryItem>{HistoryItem{}})), false);
    EXPECT_EQ(quillet::test::runTask(persistence.store(std::nullopt)), false);
}

TEST(HistoryPersistence, JobsRunOneAtATimeInArrivalOrder) {
    TemporaryDirectory tmp;
    quillet::HistoryPersistence persistence(tmp.path() / "history.json");
    auto& executor = persistence.executor();
    std::vector<int> order;
    // The flags are atomic so that the test stays well defined even if jobs did overlap, the very
    // thing it is there to detect.
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<QFuture<void>> futures;
    for (int i = 0; i < 50; ++i) {
        futures.push_back(executor.submit([&, i] {
            // fetch_add returns the value from before the addition, so anything other than 0 means
            // another job is still between its start and its end.
            if (running.fetch_add(1) != 0) {
                overlapped = true;
            }
            order.push_back(i); // safe only because jobs never overlap
            // Jobs 0, 7, 14 and so on up to 49 take longer. If jobs could overlap or overtake each
            // other, the quick ones behind them would most likely do so here.
            if (i % 7 == 0) {
                usleep(500);
            }
            running.fetch_sub(1);
        }));
    }
    // Every job refers to locals of this test, so all of them must be finished before the results
    // are read and before those locals go away.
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
    // Must come before the persistence object, which is built without a path here and has to end
    // up at the same place as HistoryStore::url().
    ScopedEnvironment data("XDG_DATA_HOME", tmp.path().string());
    quillet::HistoryPersistence persistence;

    EXPECT_EQ(quillet::test::runTask(persistence.loadStored()), WordloomHistory{})
        << "no file: empty history";

    const WordloomHistory h{{HistoryItem{}, HistoryItem{}}};
    ASSERT_TRUE(quillet::test::runTask(persistence.store(h.items)));
    EXPECT_EQ(quillet::test::runTask(persistence.loadStored()), h);

    // This is valid JSON, but its single item has a number for an id and no other fields. The item
    // is skipped and the load still ends with a usable, empty history.
    std::ofstream(HistoryStore::url()) << "{\"items\":[{\"id\":1}]}";
    EXPECT_EQ(quillet::test::runTask(persistence.loadStored()), WordloomHistory{})
        << "no readable item: empty history";

    ASSERT_TRUE(quillet::test::runTask(persistence.store(std::nullopt)));
    EXPECT_FALSE(std::filesystem::exists(HistoryStore::url()));
}

} // namespace
