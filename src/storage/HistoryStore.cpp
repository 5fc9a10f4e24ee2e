#include "storage/HistoryStore.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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

// Writes to a fresh temporary file beside `file`, flushes it to disk, then renames it over `file`.
// rename() replaces the target in one step, so the old file stays whole until the new one is
// complete; a failure or a kill at any point leaves the old file untouched.
bool writeAtomically(const std::filesystem::path& file, const Bytes& data) {
    std::string pattern = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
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

void save(const std::optional<Bytes>& data) {
    save(data, url());
}

void save(const std::optional<Bytes>& data, const std::filesystem::path& file) {
    if (!createDirectories(file.parent_path())) {
        return;
    }
    if (!data) {
        ::unlink(file.c_str());
        return;
    }
    if (!writeAtomically(file, *data)) {
        return;
    }
    ::chmod(file.c_str(), 0600);
}

std::optional<Bytes> read() {
    return read(url());
}

std::optional<Bytes> read(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    Bytes out;
    // Room for the JSON reader's padding past the end (64 bytes), so that it can parse in place.
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        out.reserve(size_t(st.st_size) + 64);
    }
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
        out.append(buffer, size_t(n));
    }
    ::close(fd);
    return out;
}

} // namespace quillet::HistoryStore
