/*
 * Preserves whatever stands at a path whose content could not be read in full, under a timestamped
 * name in the same folder. keep() copies a regular file and leaves the original in place, while
 * anything else is moved, which frees the path. Once one has been kept, the oldest entries with
 * the same prefix are pruned, so a failed attempt costs no earlier copy.
 */
#include "storage/KeptAside.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillet::kept_aside {
namespace {

std::string prefixOf(const std::filesystem::path& file) {
    return file.filename().string() + ".unreadable-";
}

// UTC to the nanosecond, so that the names sort in the order the copies were made.
std::string stamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[48];
    const size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
    // Zero padding keeps text order equal to time order: 5 ns becomes ".000000005Z", which sorts
    // before ".000000012Z".
    std::snprintf(text + length, sizeof text - length, ".%09ldZ", long(now.tv_nsec));
    return text;
}

// Copies to end of file without a size cap, so the copy also holds what lies past the reader's
// limit. True only when the end was reached and every byte written.
bool copyInto(int from, int to) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0;
        }
        // write() may accept fewer bytes than asked, so the rest is offered again from where it
        // stopped.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                return false;
            }
            done += w;
        }
    }
}

// The copy is made under the free name with O_EXCL, so that nothing already there is replaced.
bool copyRegular(const std::filesystem::path& file, const std::filesystem::path& target) {
    const int from = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (from < 0) {
        return false;
    }
    // The path may have changed since keep() looked at it, so the type is checked again on the
    // open descriptor.
    struct stat st {};
    if (::fstat(from, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(from);
        return false;
    }
    const int to = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (to < 0) {
        ::close(from);
        return false;
    }
    const bool copied = copyInto(from, to) && ::fsync(to) == 0;
    ::close(from);
    // close() comes first in the condition so that the descriptor is released even when the copy
    // failed; a partial copy is then deleted.
    if (::close(to) != 0 || !copied) {
        ::unlink(target.c_str());
        return false;
    }
    return true;
}

void removeOldest(const std::filesystem::path& file) {
    const std::string prefix = prefixOf(file);
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) {
            names.push_back(name);
        }
    }
    // The stamps sort by time.
    std::sort(names.begin(), names.end());
    // Adding on the left avoids unsigned wraparound when there are fewer names than the limit.
    // With 5 names and a limit of 3, indexes 0 and 1 go.
    for (size_t i = 0; i + kMaximumCopies < names.size(); ++i) {
        const std::filesystem::path old = file.parent_path() / names[i];
        // A folder moved aside is never deleted, though it counts towards the limit. A link to a
        // folder is removed as a link.
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(old, error))) {
            std::filesystem::remove(old, error);
        }
    }
}

} // namespace

std::optional<std::filesystem::path> keep(const std::filesystem::path& file) {
    struct stat st {};
    // lstat() also finds a dangling link, which is then moved aside as a non-regular entry.
    if (::lstat(file.c_str(), &st) != 0) {
        return std::nullopt;
    }
    struct stat target {};
    // stat() follows links, so a link to a regular file has its content copied and stays where it
    // is.
    const bool regular = ::stat(file.c_str(), &target) == 0 && S_ISREG(target.st_mode);
    const std::string base = prefixOf(file) + stamp();
    // Names tried are the base, then base-2 up to base-99.
    for (int attempt = 1; attempt < 100; ++attempt) {
        const std::filesystem::path aside =
            file.parent_path() / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
        struct stat existing {};
        if (::lstat(aside.c_str(), &existing) == 0) {
            continue;
        }
        bool kept = false;
        if (regular) {
            kept = copyRegular(file, aside);
        } else {
            // Never over a name that appeared since the check; plain rename() where the file system
            // cannot promise that.
            kept = ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0;
            if (!kept && errno == EINVAL) {
                kept = std::rename(file.c_str(), aside.c_str()) == 0;
            }
        }
        if (!kept) {
            // The name was taken after the lstat() check, so the next one is tried; other errors
            // give up.
            if (errno == EEXIST) {
                continue;
            }
            return std::nullopt;
        }
        removeOldest(file);
        return aside;
    }
    return std::nullopt;
}

} // namespace quillet::kept_aside
