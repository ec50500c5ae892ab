// Reads and writes that survive signals, whole-count reads and writes, and the copy between two
// descriptors (by the kernel between regular files, else a loop of 4096-byte reads). safe_read and safe_write are the only callers of read and write, so the EINTR
// rule lives in exactly one place.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

#include "copy/copy.hpp"
#include "isomount.h"

namespace {

// Neither read nor write defines a result for counts above SSIZE_MAX, and a total above it
// would come back negative, i.e. as an error; such a request is served up to SSIZE_MAX bytes.
std::size_t clamp_count(std::size_t count) noexcept {
    return count > static_cast<std::size_t>(SSIZE_MAX) ? static_cast<std::size_t>(SSIZE_MAX) : count;
}

// The result is 32 bits wide and -1 means failure, so a complete copy of 2 GiB or more must not
// wrap: it is reported as the largest positive value.
int result_of(int64_t total) noexcept { return total > INT32_MAX ? INT32_MAX : static_cast<int>(total); }

bool is_regular(int fd) noexcept {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

enum class KernelCopy { kDone, kFailed, kFallBack };

// Between two regular files the kernel moves the data itself (copy_file_range), without a trip
// through our 4096-byte buffer; from the descriptors' offsets and advancing them, exactly as the
// loop's reads and writes would. Anything else (pipes, sockets, terminals, a discarded copy) and
// every kernel or file system that cannot do it take the loop, which then goes on from wherever
// the kernel stopped. A source that looks empty to the kernel before any byte moved is handed to
// the loop too: some kernels report end of input for generated files that read() can still read.
KernelCopy kernel_copy(int src_fd, int dst_fd, bool limited, int64_t &remaining, int64_t &total) noexcept {
    if (dst_fd < 0 || !is_regular(src_fd) || !is_regular(dst_fd)) return KernelCopy::kFallBack;
    constexpr int64_t kMaxAsk = int64_t{1} << 30;  // fits ssize_t on 32-bit targets
    for (;;) {
        const int64_t ask = limited && remaining < kMaxAsk ? remaining : kMaxAsk;
        const ssize_t n = ::copy_file_range(src_fd, nullptr, dst_fd, nullptr, static_cast<std::size_t>(ask), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Not offered for these descriptors (kernel, file system, open modes, same file): the
            // loop gets the same errors from read or write where they are real.
            if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP ||
                errno == ENOTSUP || errno == EBADF || errno == EPERM || errno == ETXTBSY) {
                return KernelCopy::kFallBack;
            }
            return KernelCopy::kFailed;
        }
        if (n == 0) return total == 0 ? KernelCopy::kFallBack : KernelCopy::kDone;
        total += n;
        if (limited) {
            remaining -= n;
            if (remaining == 0) return KernelCopy::kDone;
        }
    }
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

ISOMOUNT_API int copyfd_eof(int src_fd, int dst_fd, int64_t size) {
    if (src_fd < 0) return -1;

    const bool limited = size > 0;  // 0 and negative limits both mean "to the end of input"
    int64_t remaining = size;
    int64_t total = 0;
    switch (kernel_copy(src_fd, dst_fd, limited, remaining, total)) {
        case KernelCopy::kDone:
            return result_of(total);
        case KernelCopy::kFailed:
            return -1;
        case KernelCopy::kFallBack:
            break;
    }

    char buf[isomount::copy::kChunk];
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
    return result_of(total);
}

}  // extern "C"
