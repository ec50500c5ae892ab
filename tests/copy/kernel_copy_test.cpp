// The copy between two regular files goes through the kernel, and every other pair, or a kernel
// that cannot do it, through the 4096-byte loop with the same results. write() is wrapped in this
// program (linker option --wrap=write) so a test can see which way the data went and can make a
// write return 0.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/raii.hpp"
#include "copy_support.hpp"
#include "isomount.h"
#include "sandbox.hpp"

extern "C" ssize_t __real_write(int fd, const void *buf, size_t count);

namespace {

int g_watched = -1;       // descriptor whose writes are counted (and maybe refused)
int g_writes = 0;         // write() calls on it
bool g_zero = false;      // make them return 0
std::size_t g_first = 0;  // with g_zero: the first call still writes this many bytes
constexpr int kGiveUp = 1000;  // a loop that keeps calling is stopped with an error here

}  // namespace

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t count) {
    if (fd != g_watched || g_watched < 0) return __real_write(fd, buf, count);
    ++g_writes;
    if (!g_zero) return __real_write(fd, buf, count);
    if (g_writes == 1 && g_first > 0) return __real_write(fd, buf, count < g_first ? count : g_first);
    if (g_writes >= kGiveUp) {
        errno = EIO;
        return -1;
    }
    return 0;
}

namespace {

using copytest::at;
using copytest::bytes;
using copytest::CopyTest;

struct Watch {
    explicit Watch(int fd, bool zero = false, std::size_t first = 0) {
        g_watched = fd;
        g_writes = 0;
        g_zero = zero;
        g_first = first;
    }
    ~Watch() {
        g_watched = -1;
        g_zero = false;
        g_first = 0;
    }
};

isomount::Fd open_dst(int extra = 0) {
    return isomount::Fd(::open(at("dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra, 0644));
}

TEST_F(CopyTest, RegularFilesAreCopiedByTheKernelOthersByTheLoop) {
    const std::string content = bytes(1 << 20);
    sandbox::write_file(at("src"), content);
    struct Case {
        const char *name;
        int dst_flags;
        int64_t limit;
        bool by_kernel;
        std::size_t copied;
    };
    const Case cases[] = {
        {"whole file", 0, 0, true, content.size()},
        {"with a limit", 0, 300000, true, 300000},
        // The kernel refuses an appending destination; the loop writes it in 4096-byte chunks.
        {"appending destination", O_APPEND, 0, false, content.size()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        isomount::Fd src(::open(at("src").c_str(), O_RDONLY | O_CLOEXEC));
        isomount::Fd dst = open_dst(c.dst_flags);
        Watch watch(dst.get());
        EXPECT_EQ(copyfd_eof(src.get(), dst.get(), c.limit), static_cast<int>(c.copied));
        EXPECT_EQ(::lseek(src.get(), 0, SEEK_CUR), static_cast<off_t>(c.copied));
        if (c.by_kernel) {
            EXPECT_EQ(g_writes, 0);
        } else {
            EXPECT_EQ(g_writes, static_cast<int>((c.copied + 4095) / 4096));
        }
        EXPECT_EQ(sandbox::read_file(at("dst")), content.substr(0, c.copied));
    }
}

// Files that the kernel reports as empty although read() delivers their text (generated files)
// are copied whole by the loop.
TEST_F(CopyTest, GeneratedFilesAreCopiedByTheLoop) {
    const std::string expected = sandbox::read_file("/proc/version");
    ASSERT_FALSE(expected.empty());
    isomount::Fd src(::open("/proc/version", O_RDONLY | O_CLOEXEC));
    isomount::Fd dst = open_dst();
    EXPECT_EQ(copyfd_eof(src.get(), dst.get(), 0), static_cast<int>(expected.size()));
    EXPECT_EQ(sandbox::read_file(at("dst")), expected);
}

// A write that makes no progress is an error, not a reason to call again for ever.
TEST_F(CopyTest, WriteThatReturnsZeroIsAnError) {
    const std::string data = bytes(10000);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    isomount::Fd r(fds[0]), w(fds[1]);
    {
        Watch watch(w.get(), true);
        errno = 0;
        EXPECT_EQ(full_write(w.get(), data.data(), data.size()), -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(g_writes, 1);
    }
    {
        // Bytes written before the stall are reported, as with any other error, and are all that
        // reached the pipe.
        Watch watch(w.get(), true, 100);
        EXPECT_EQ(full_write(w.get(), data.data(), data.size()), 100);
        EXPECT_EQ(g_writes, 2);
        std::string got(200, '\0');
        EXPECT_EQ(::read(r.get(), got.data(), got.size()), 100);
        EXPECT_EQ(got.substr(0, 100), data.substr(0, 100));
    }
    // The copy loop (a pipe as destination) fails the same way.
    sandbox::write_file(at("src"), data);
    isomount::Fd src(::open(at("src").c_str(), O_RDONLY | O_CLOEXEC));
    Watch watch(w.get(), true);
    EXPECT_EQ(copyfd_eof(src.get(), w.get(), 0), -1);
    EXPECT_EQ(g_writes, 1);
}

}  // namespace
