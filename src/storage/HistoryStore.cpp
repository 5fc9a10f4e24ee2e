#include "storage/HistoryStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillet::HistoryStore {
namespace {

std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) {
        return home;
    }
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) {
        return entry->pw_dir;
    }
    return "/";
}

// Creates `directory` and its missing parents, each with mode 0700. True when it exists afterwards.
bool createDirectories(const std::filesystem::path& directory) {
    struct stat st {};
    if (stat(directory.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    if (directory.has_parent_path() && directory.parent_path() != directory &&
        !createDirectories(directory.parent_path())) {
        return false;
    }
    return mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// The name mkstemp() gives the temporary file of an atomic write: "." + the file's name + "." + six
// characters it picks from [A-Za-z0-9].
constexpr std::string_view kTemporarySuffix = "XXXXXX";

std::string temporaryPrefix(const std::filesystem::path& file) {
    // Appended rather than "." + name: GCC 12 at -O3 warns falsely (-Wrestrict) on a prepended literal.
    std::string prefix = ".";
    prefix += file.filename().string();
    prefix += '.';
    return prefix;
}

bool isTemporaryName(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + kTemporarySuffix.size() || !name.starts_with(prefix)) {
        return false;
    }
    for (const char c : name.substr(prefix.size())) {
        const bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alphanumeric) {
            return false;
        }
    }
    return true;
}

// Removes what writers killed in the middle of an atomic write left behind: the temporary files of
// `file`, each a whole or partial copy of the user's transcripts. Only regular files of this user
// whose name has exactly the temporary form are removed; links in the folder are not followed and
// nothing else there is touched. The folder itself is taken as the saves find it, through a link if it
// is one. Run only from jobs of the history executor, so no write of this process is in progress.
void removeLeftoverTemporaries(const std::filesystem::path& file) {
    const int directory = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        return;
    }
    // fdopendir takes the descriptor over; a second one stays ours for the *at() calls.
    DIR* listing = fdopendir(::dup(directory));
    if (!listing) {
        ::close(directory);
        return;
    }
    const std::string prefix = temporaryPrefix(file);
    const uid_t user = geteuid();
    while (const dirent* entry = readdir(listing)) {
        if (!isTemporaryName(entry->d_name, prefix)) {
            continue;
        }
        struct stat st {};
        if (fstatat(directory, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == user) {
            ::unlinkat(directory, entry->d_name, 0);
        }
    }
    closedir(listing);
    ::close(directory);
}

// Writes to a fresh temporary file beside `file`, flushes it to disk, then renames it over `file`.
// rename() replaces the target in one step, so the old file stays whole until the new one is
// complete; a failure or a kill at any point leaves the old file untouched (a kill leaves the
// temporary file, which the next start-up read or delete removes).
bool writeAtomically(const std::filesystem::path& file, const Bytes& data) {
    std::string pattern =
        (file.parent_path() / (temporaryPrefix(file) + std::string(kTemporarySuffix))).string();
    // mkstemp creates the file with mode 0600, so the text is never readable by others, not even
    // before the final permission change.
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        return false;
    }
    const bool written = writeAll(fd, data.data(), data.size()) && fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(pattern.c_str(), file.c_str()) != 0) {
        ::unlink(pattern.c_str());
        return false;
    }
    return true;
}

} // namespace

std::filesystem::path url() {
    std::filesystem::path base;
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome && *dataHome == '/') {
        base = dataHome;
    } else {
        base = homeDirectory() / ".local" / "share";
    }
    return base / "Wordloom" / "history.json";
}

bool save(const std::optional<Bytes>& data) {
    return save(data, url());
}

bool save(const std::optional<Bytes>& data, const std::filesystem::path& file) {
    if (!createDirectories(file.parent_path())) {
        return false;
    }
    if (!data) {
        const bool removed = ::unlink(file.c_str()) == 0 || errno == ENOENT;
        removeLeftoverTemporaries(file);
        return removed;
    }
    if (!writeAtomically(file, *data)) {
        return false;
    }
    ::chmod(file.c_str(), 0600);
    return true;
}

std::optional<Bytes> read() {
    return read(url());
}

std::optional<Bytes> read(const std::filesystem::path& file) {
    // The read happens at start-up, the moment to clear what an earlier run killed mid-save left.
    removeLeftoverTemporaries(file);

    // Only a regular file is history. Anything else at the path, or behind a link there (a FIFO would
    // block the open and then the read, a device like /dev/zero never ends), is refused before it is
    // opened. O_NONBLOCK keeps a FIFO swapped in after this check from blocking the open; the check on
    // the opened descriptor is the one that counts.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    Bytes out;
    // Room for the JSON reader's padding past the end (64 bytes), so that it can parse in place.
    out.reserve(size_t(std::min<std::int64_t>(st.st_size, kMaximumFileSize)) + 64);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        // Also when the file grows while it is read: nothing past the cap is read.
        const size_t room = size_t(kMaximumFileSize) - out.size();
        out.append(buffer, std::min(size_t(n), room));
        if (size_t(n) >= room) {
            break;
        }
    }
    ::close(fd);
    return out;
}

} // namespace quillet::HistoryStore
