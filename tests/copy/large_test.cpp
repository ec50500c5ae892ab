// A file of 2 GiB and a few KiB: copied whole and byte for byte (the large-file interfaces on
// 32-bit too), and the 32-bit result of the copy loop saturates instead of wrapping to -1.
// The source is sparse; the copy's destination really takes 2 GiB of memory, so there is exactly
// one such copy, and both files go as soon as it has been checked. They live on a tmpfs of the
// test's own, sized for them: the sandbox's /tmp gets half the memory, which on a 3 GB machine
// (the ARM guest: its kernel does not come up with more than 4 GiB) holds no 2 GiB file.
#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/raii.hpp"
#include "copy_support.hpp"
#include "isomount.h"
#include "sandbox.hpp"

namespace {

constexpr int64_t k2GiB = int64_t{1} << 31;
constexpr int64_t kSize = k2GiB + 5000;
const char *const kDir = "/tmp/large-copy";
const char *const kSrc = "/tmp/large-copy/big-src";
const char *const kDst = "/tmp/large-copy/big-dst";

// Data in a few places, holes elsewhere: at the start, across the 2 GiB border, and at the end.
struct Piece {
    int64_t offset;
    std::size_t size;
};
constexpr Piece kPieces[] = {{0, 4096}, {k2GiB - 2000, 4000}, {kSize - 3000, 3000}};

// The tmpfs goes with both files, also after a failure.
struct OwnTmpfs {
    bool mounted = false;
    OwnTmpfs() {
        mounted = sandbox::run(std::string("mkdir -p ") + kDir + " && mount -t tmpfs -o size=2100m,mode=755 large-copy " +
                               kDir) == 0;
    }
    ~OwnTmpfs() {
        ::unlink(kSrc);
        ::unlink(kDst);
        if (mounted) sandbox::run(std::string("umount ") + kDir + " && rmdir " + kDir);
    }
};

TEST(CopyLarge, FileAbove2GiBIsCopiedWholeAndIdentical) {
    sandbox::reset();
    OwnTmpfs tmpfs;
    ASSERT_TRUE(tmpfs.mounted) << "no tmpfs of its own on " << kDir;
    {
        isomount::Fd fd(::open(kSrc, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        for (const auto &p : kPieces) {
            const std::string data = copytest::bytes(p.size, static_cast<unsigned>(p.offset % 997));
            ASSERT_EQ(::pwrite(fd.get(), data.data(), data.size(), p.offset), static_cast<ssize_t>(data.size()));
        }
    }
    ASSERT_EQ(copytest::status_of(kSrc).st_size, kSize);

    // The loop's result without a second 2 GiB destination: read, count and discard.
    {
        isomount::Fd fd(::open(kSrc, O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(copyfd_eof(fd.get(), -1, 0), INT32_MAX);
        EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), kSize);
        // A limit beyond 32 bits is kept exactly.
        ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
        EXPECT_EQ(copyfd_eof(fd.get(), -1, k2GiB + 3000), INT32_MAX);
        EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), k2GiB + 3000);
    }

    ASSERT_EQ(cp(kSrc, kDst), 0);
    EXPECT_EQ(copytest::status_of(kDst).st_size, kSize);
    {
        isomount::Fd fd(::open(kDst, O_RDONLY | O_CLOEXEC));
        for (const auto &p : kPieces) {
            SCOPED_TRACE(p.offset);
            std::string got(p.size, '\0');
            ASSERT_EQ(::pread(fd.get(), got.data(), got.size(), p.offset), static_cast<ssize_t>(got.size()));
            EXPECT_EQ(got, copytest::bytes(p.size, static_cast<unsigned>(p.offset % 997)));
        }
    }
    EXPECT_EQ(sandbox::run(std::string("cmp ") + kSrc + " " + kDst), 0);
}

}  // namespace
