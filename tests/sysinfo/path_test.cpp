// Moving a path onto a volume, and device <-> mount directory through the kernel's mount table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sandbox.hpp"
#include "sysinfo_test_support.hpp"

namespace {

// Tests two path helpers that write into a buffer owned by the caller. fix_path rewrites a path in
// place, so its table gives each case the buffer size as well as the text, and the returned
// pointer must be the one passed in. LIB_HD_Dev_Transfer is run against real mounts made inside
// the sandbox; its output buffer starts with a known word, which shows whether a failed lookup
// wrote anything.
struct FreeBuf {
    void operator()(char *p) const { std::free(p); }
};
using Buf = std::unique_ptr<char, FreeBuf>;

// A heap buffer of exactly `size` bytes holding `text`, so the sanitizer build catches any byte
// read or written past it.
Buf buffer(const std::string &text, std::size_t size) {
    Buf b(static_cast<char *>(std::malloc(size)));
    // Filling with a nonzero byte keeps stray zeros out of the tail, so code that runs past the
    // text's terminator does not happen to find another. The size must be at least the text's
    // length plus one for the copy below.
    std::memset(b.get(), 0x7E, size);
    std::memcpy(b.get(), text.c_str(), text.size() + 1);
    return b;
}

struct FixCase {
    const char *name;
    std::string path;
    int index;
    std::string expected;
    // Small sizes are exact: "/mnt/HD_a" has 9 characters and gets 10 bytes, so reading one byte
    // past the terminator already leaves the allocation.
    std::size_t size;  // the caller's buffer
};

// "/mnt/HD/HD_b2" has 13 characters, so 13 + 4082 = 4095 and the terminator fills byte 4096. The
// hidden prefix "/mnt/HD_a4" has only 10, so moving such a path lengthens it by 3; with one more
// byte of rest the result would need 4097, and the path stays as it was. This constant must stay
// above the table, whose initializers use it.
const std::string kLongRest(4095 - 13, 'x');  // the rest that just fits behind a mount point

const FixCase kFixCases[] = {
    {"hidden partition onto volume 1", "/mnt/HD_a4/.systemfile/x", 1, "/mnt/HD/HD_b2/.systemfile/x", 4096},
    {"hidden partition itself", "/mnt/HD_b4", 0, "/mnt/HD/HD_a2", 4096},
    {"volume path onto volume 3", "/mnt/HD/HD_a2/iso/disc.iso", 3, "/mnt/HD/HD_d2/iso/disc.iso", 4096},
    {"mount point onto volume 2", "/mnt/HD/HD_b2", 2, "/mnt/HD/HD_c2", 4096},
    {"index 4 leaves the path", "/mnt/HD/HD_a2/iso/disc.iso", 4, "/mnt/HD/HD_a2/iso/disc.iso", 4096},
    {"negative index leaves the path", "/mnt/HD_a4/x", -1, "/mnt/HD_a4/x", 4096},
    {"short path becomes the mount point", "/tmp/x", 2, "/mnt/HD/HD_c2", 4096},
    {"empty path becomes the mount point", "", 0, "/mnt/HD/HD_a2", 4096},
    // "/mnt/HD_" with one byte more or none: no hidden directory, no rest; read no further.
    {"9-byte hidden prefix is left", "/mnt/HD_a", 1, "/mnt/HD_a", 10},
    {"8-byte hidden prefix is left", "/mnt/HD_", 1, "/mnt/HD_", 9},
    {"longest rest that fits", "/mnt/HD_a4" + kLongRest, 1, "/mnt/HD/HD_b2" + kLongRest, 4096},
    {"a rest one byte longer is left", "/mnt/HD_a4" + kLongRest + "y", 1, "/mnt/HD_a4" + kLongRest + "y", 4096},
    {"longest plain path", "/mnt/HD/HD_a2" + kLongRest, 1, "/mnt/HD/HD_b2" + kLongRest, 4096},
};

TEST(FixPath, MovesThePathOntoTheVolume) {
    for (const FixCase &c : kFixCases) {
        SCOPED_TRACE(c.name);
        Buf b = buffer(c.path, c.size);
        EXPECT_EQ(fix_path(b.get(), c.index), b.get());
        EXPECT_EQ(std::string(b.get()), c.expected);
    }
    EXPECT_EQ(fix_path(nullptr, 0), nullptr);
}

// --- LIB_HD_Dev_Transfer against the real mount table ------------------------------------------

class DevTransfer : public ::testing::Test {
  protected:
    void SetUp() override { sandbox::reset(); }

    // The output for `name`, starting from a buffer that holds "untouched".
    static std::string transfer(const std::string &name, int *rc = nullptr) {
        Buf out = buffer("untouched", 4096);
        int r = LIB_HD_Dev_Transfer(name.c_str(), out.get());
        if (rc) *rc = r;
        // The text is copied into the returned string before the buffer is freed at the end of the
        // function.
        return out.get();
    }
};

TEST_F(DevTransfer, TranslatesBothWays) {
    ASSERT_EQ(sandbox::run("mkdir -p /mnt/dev-a '/mnt/with space' /mnt/dev-b"), 0);
    // Both mounts share one source name, and this one has to come first: the lookup by source is
    // expected to stop at /mnt/dev-a, while /mnt/dev-b is still found by its directory.
    ASSERT_EQ(sandbox::run("mount -t tmpfs sysinfo-src /mnt/dev-a"), 0);
    ASSERT_EQ(sandbox::run("mount -t tmpfs sysinfo-src /mnt/dev-b"), 0);
    // The kernel writes a blank in its mount table as \040, so neither name matches the raw text
    // of its entry.
    ASSERT_EQ(sandbox::run("mount -t tmpfs 'sysinfo blank' '/mnt/with space'"), 0);

    const struct {
        const char *name;
        const char *arg;
        const char *expected;
        int rc;
    } cases[] = {
        {"source gives its first mount directory", "sysinfo-src", "/mnt/dev-a", 1},
        {"mount directory gives its source", "/mnt/dev-b", "sysinfo-src", 1},
        {"escaped blanks are compared decoded", "/mnt/with space", "sysinfo blank", 1},
        {"source with a blank", "sysinfo blank", "/mnt/with space", 1},
        {"nothing mounted from or on it", "/mnt/nothing-here", "untouched", 0},
        {"a prefix of a mount directory is no match", "/mnt/dev", "untouched", 0},
        {"the proc entry is skipped", "/proc", "untouched", 0},
        {"the proc source is skipped", "proc", "untouched", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int rc = -9;
        EXPECT_EQ(transfer(c.arg, &rc), c.expected);
        EXPECT_EQ(rc, c.rc);
    }
}

TEST_F(DevTransfer, LoopImage) {
    sandbox::make_ext4_image("/tmp/vol.img", {{"iso/readme", "x"}});
    std::string dir = sandbox::make_volume("HD_a2");
    ASSERT_EQ(sandbox::run("mount -o loop /tmp/vol.img " + dir), 0);
    std::string device = transfer(dir);
    // The system picks the loop number, so only the prefix can be checked here; feeding the device
    // back in then proves the exact name.
    EXPECT_EQ(device.rfind("/dev/loop", 0), 0u) << device;
    EXPECT_EQ(transfer(device), dir);
}

TEST_F(DevTransfer, NullArgumentsDoNothing) {
    char out[16] = "untouched";
    EXPECT_EQ(LIB_HD_Dev_Transfer(nullptr, out), 0);
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(LIB_HD_Dev_Transfer("/proc", nullptr), 0);
}

}  // namespace
