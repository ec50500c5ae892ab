// Reads and writes that survive signals, and whole-count reads and writes. read_retrying and
// write_retrying are the only callers of read and write, so the EINTR rule lives in exactly one place.
#include "common/io.hpp"

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace isomount {
namespace {

// Neither read nor write defines a result for counts above SSIZE_MAX, and a total above it
// would come back negative, i.e. as an error; such a request is served up to SSIZE_MAX bytes.
std::size_t clamp_count(std::size_t count) noexcept {
    return count > static_cast<std::size_t>(SSIZE_MAX) ? static_cast<std::size_t>(SSIZE_MAX) : count;
}

}  // namespace

ssize_t read_retrying(int fd, void *buf, std::size_t count) noexcept {
    ssize_t n;
    do {
        n = ::read(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t write_retrying(int fd, const void *buf, std::size_t count) noexcept {
    ssize_t n;
    do {
        n = ::write(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t read_fully(int fd, void *buf, std::size_t count) noexcept {
    count = clamp_count(count);
    auto *pos = static_cast<char *>(buf);
    std::size_t total = 0;
    while (total < count) {
        ssize_t n = read_retrying(fd, pos + total, count - total);
        if (n == 0) break;  // end of input
        if (n < 0) return total > 0 ? static_cast<ssize_t>(total) : n;
        total += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

bool read_file(int fd, std::string *out, std::size_t limit) {
    out->clear();
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<std::uintmax_t>(st.st_size) <= limit)
        out->reserve(static_cast<std::size_t>(st.st_size));
    char chunk[16384];
    for (;;) {
        const ssize_t n = read_retrying(fd, chunk, sizeof chunk);
        if (n < 0) return false;
        if (n == 0) return true;
        if (static_cast<std::size_t>(n) > limit - out->size()) {
            errno = EFBIG;
            return false;
        }
        out->append(chunk, static_cast<std::size_t>(n));
    }
}

ssize_t write_fully(int fd, const void *buf, std::size_t count) noexcept {
    count = clamp_count(count);
    const auto *pos = static_cast<const char *>(buf);
    std::size_t total = 0;
    while (total < count) {
        ssize_t n = write_retrying(fd, pos + total, count - total);
        if (n == 0) {
            // No progress for a non-empty buffer will not change by asking again: calling on
            // would spin for ever. It counts as an error, reported as a full device.
            if (total > 0) return static_cast<ssize_t>(total);
            errno = ENOSPC;
            return -1;
        }
        if (n < 0) return total > 0 ? static_cast<ssize_t>(total) : n;
        total += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

}  // namespace isomount
