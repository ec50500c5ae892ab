// Reads and writes that survive signals, whole-count reads and writes, and the copy loop between
// two descriptors. safe_read and safe_write are the only callers of read and write, so the EINTR
// rule lives in exactly one place.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <unistd.h>

#include "copy/copy.hpp"
#include "isomount.h"

namespace {

// Neither read nor write defines a result for counts above SSIZE_MAX, and a total above it
// would come back negative, i.e. as an error; such a request is served up to SSIZE_MAX bytes.
std::size_t clamp_count(std::size_t count) noexcept {
    return count > static_cast<std::size_t>(SSIZE_MAX) ? static_cast<std::size_t>(SSIZE_MAX) : count;
}

}  // namespace

extern "C" {

ISOMOUNT_API ssize_t safe_read(int fd, void *buf, size_t count) {
    ssize_t n;
    do {
        n = ::read(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

ISOMOUNT_API ssize_t safe_write(int fd, const void *buf, size_t count) {
    ssize_t n;
    do {
        n = ::write(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

ISOMOUNT_API ssize_t full_read(int fd, void *buf, size_t count) {
    count = clamp_count(count);
    auto *pos = static_cast<char *>(buf);
    std::size_t total = 0;
    while (total < count) {
        ssize_t n = safe_read(fd, pos + total, count - total);
        if (n == 0) break;  // end of input
        if (n < 0) return total > 0 ? static_cast<ssize_t>(total) : n;
        total += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

ISOMOUNT_API ssize_t full_write(int fd, const void *buf, size_t count) {
    count = clamp_count(count);
    const auto *pos = static_cast<const char *>(buf);
    std::size_t total = 0;
    while (total < count) {
        ssize_t n = safe_write(fd, pos + total, count - total);
        if (n < 0) return total > 0 ? static_cast<ssize_t>(total) : n;
        total += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

ISOMOUNT_API int copyfd_eof(int src_fd, int dst_fd, int64_t size) {
    if (src_fd < 0) return -1;

    char buf[isomount::copy::kChunk];
    const bool limited = size > 0;  // 0 and negative limits both mean "to the end of input"
    int64_t remaining = size;
    int64_t total = 0;
    for (;;) {
        std::size_t want = sizeof buf;
        if (limited && remaining < static_cast<int64_t>(want)) want = static_cast<std::size_t>(remaining);
        ssize_t got = safe_read(src_fd, buf, want);
        if (got == 0) break;  // input ended, possibly before the limit: no error
        if (got < 0) return -1;
        if (dst_fd >= 0 && full_write(dst_fd, buf, static_cast<std::size_t>(got)) < got) return -1;
        total += got;
        if (limited) {
            remaining -= got;
            if (remaining == 0) break;
        }
    }
    // The result is 32 bits wide and -1 means failure, so a complete copy of 2 GiB or more must
    // not wrap: it is reported as the largest positive value.
    return total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
}

}  // extern "C"
