// Replays a dm-log-writes log onto a blank image, entry by entry, and runs a check at every flush
// point: what a power cut at that moment would have left on the disk. The log's format (the
// kernel's Documentation/admin-guide/device-mapper/log-writes.rst): a super block in the first
// sector (magic, version, entry count, sector size), then per entry one sector holding its header
// (target sector, sector count, flags, data length; a mark's text follows the header) and, for a
// write, its data in the sectors after it. Sectors are of the logged device's sector size.
//   powercut_replay LOG REPLAY_IMAGE FIRST_MARK CHECK_COMMAND
// Flush points are checked from the mark FIRST_MARK on (before it the volume is still being made).
// The check runs through the shell with MARK (the last mark before the flush point, "" none) and
// ENTRY in its environment; its failures are counted. Prints the flush points checked and the
// failures; exits 0 only when the log was read whole and every check passed.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kMagic = 0x6a736677736872ULL;
constexpr uint64_t kFlush = 1 << 0, kFua = 1 << 1, kDiscard = 1 << 2, kMark = 1 << 3;

struct Super {
    uint64_t magic, version, nr_entries;
    uint32_t sectorsize;
} __attribute__((packed));
struct Entry {
    uint64_t sector, nr_sectors, flags, data_len;
} __attribute__((packed));

bool read_at(int fd, void *buf, size_t len, off_t at) {
    auto *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = ::pread(fd, p, len, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n, len -= static_cast<size_t>(n), at += n;
    }
    return true;
}

bool write_at(int fd, const void *buf, size_t len, off_t at) {
    auto *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n, len -= static_cast<size_t>(n), at += n;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: powercut_replay LOG REPLAY_IMAGE FIRST_MARK CHECK_COMMAND\n");
        return 2;
    }
    const int log = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    const int out = ::open(argv[2], O_WRONLY | O_CLOEXEC);
    if (log < 0 || out < 0) {
        std::perror("open");
        return 2;
    }
    Super super{};
    if (!read_at(log, &super, sizeof super, 0) || super.magic != kMagic || super.version != 1 ||
        super.sectorsize < 512 || super.sectorsize > 65536) {
        std::fprintf(stderr, "powercut_replay: %s is no log of dm-log-writes\n", argv[1]);
        return 2;
    }
    const uint64_t ss = super.sectorsize;
    std::vector<char> block(ss), data;
    uint64_t at = 1, flushes = 0, failures = 0, marks = 0, writes = 0;
    std::string mark;
    bool checking = false;
    for (uint64_t i = 0; i < super.nr_entries; ++i) {
        if (!read_at(log, block.data(), ss, static_cast<off_t>(at * ss))) {
            std::fprintf(stderr, "powercut_replay: the log ends inside entry %llu\n", static_cast<unsigned long long>(i));
            return 2;
        }
        Entry e;
        std::memcpy(&e, block.data(), sizeof e);
        ++at;
        if (e.flags & kMark) {
            if (e.data_len > ss - sizeof e) {
                std::fprintf(stderr, "powercut_replay: mark of %llu bytes\n", static_cast<unsigned long long>(e.data_len));
                return 2;
            }
            mark.assign(block.data() + sizeof e, e.data_len);
            if (mark == argv[3]) checking = true;
            ++marks;
            continue;
        }
        if (e.data_len != 0) {
            std::fprintf(stderr, "powercut_replay: entry %llu holds inline data, which this reader does not know\n",
                         static_cast<unsigned long long>(i));
            return 2;
        }
        if (e.flags & kDiscard) {
            // What a discarded range reads as is the device's business; this test's blank image reads zeros.
            data.assign(e.nr_sectors * ss, 0);
            if (!write_at(out, data.data(), data.size(), static_cast<off_t>(e.sector * ss))) return 2;
        } else if (e.nr_sectors > 0) {
            data.resize(e.nr_sectors * ss);
            if (!read_at(log, data.data(), data.size(), static_cast<off_t>(at * ss)) ||
                !write_at(out, data.data(), data.size(), static_cast<off_t>(e.sector * ss))) {
                std::fprintf(stderr, "powercut_replay: cannot replay entry %llu\n", static_cast<unsigned long long>(i));
                return 2;
            }
            at += e.nr_sectors;
            ++writes;
        }
        // A flush (or a write with FUA, which is one for its own data) is where everything written
        // before it has reached the disk: the moment a power cut tests.
        if (checking && (e.flags & (kFlush | kFua))) {
            ++flushes;
            ::setenv("MARK", mark.c_str(), 1);
            ::setenv("ENTRY", std::to_string(i).c_str(), 1);
            const int rc = std::system(argv[4]);
            if (rc != 0) ++failures;
        }
    }
    if (!checking) {
        std::fprintf(stderr, "powercut_replay: no mark %s in the log\n", argv[3]);
        return 2;
    }
    std::printf("powercut_replay: %llu entries (%llu writes, %llu marks), %llu flush points checked, %llu failed\n",
                static_cast<unsigned long long>(super.nr_entries), static_cast<unsigned long long>(writes),
                static_cast<unsigned long long>(marks), static_cast<unsigned long long>(flushes),
                static_cast<unsigned long long>(failures));
    return failures == 0 ? 0 : 1;
}
