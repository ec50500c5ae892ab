// The copy between two descriptors: by the kernel between regular files, else a loop of 4096-byte
// reads.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

#include "common/io.hpp"
#include "copy/copy.hpp"

namespace {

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

namespace isomount::copy {

int copy_fd(int src_fd, int dst_fd, int64_t size) noexcept {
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

    char buf[kChunk];
    for (;;) {
        std::size_t want = sizeof buf;
        if (limited && remaining < static_cast<int64_t>(want)) want = static_cast<std::size_t>(remaining);
        ssize_t got = read_retrying(src_fd, buf, want);
        if (got == 0) break;  // input ended, possibly before the limit: no error
        if (got < 0) return -1;
        if (dst_fd >= 0 && write_fully(dst_fd, buf, static_cast<std::size_t>(got)) < got) return -1;
        total += got;
        if (limited) {
            remaining -= got;
            if (remaining == 0) break;
        }
    }
    return result_of(total);
}

}  // namespace isomount::copy
