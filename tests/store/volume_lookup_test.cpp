// isVolumeExist: finding "Volume_<n> = <dir>" in the sandbox's /etc/shared_name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "fake_platform.hpp"
#include "isomount.h"
#include "sandbox.hpp"

namespace {

// SetUp writes no volume list; each test puts its own /etc/shared_name in place after the reset.
class VolumeLookupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox::reset();
        fake_platform::reset();
    }
};

// "/mnt/HD/" takes 8 bytes, so 23 more make 31 and the terminator fills the callers' 32 exactly;
// with 24 it would need 33.
std::string long_dir(std::size_t n) { return std::string(n, 'd'); }

// Each case replaces the file, presets the buffer with a known byte and then checks both the
// result and what was, or was not, written.
TEST_F(VolumeLookupTest, FindsTheVolumeLineByItsExactSearchText) {
    const std::string junk(10000, 'j');
    // The explicit length 8 is needed because the literal has a NUL as its third byte, where a
    // plain conversion would stop. The volume line buried here names HD_c2, so an answer of HD_a2
    // shows that the match came from the following line.
    const std::string binary = std::string("\x01\xff\x00\x7f\x80zz\x00", 8) + "Volume_1 = HD_c2" + std::string(1, '\0');
    struct Case {
        const char *what;
        std::string file;
        int n;
        int result;
        std::string path;
    } cases[] = {
        {"plain line", "Volume_1 = HD_a2\n", 1, 1, "/mnt/HD/HD_a2"},
        {"CR LF line end", "Volume_1 = HD_a2\r\n", 1, 1, "/mnt/HD/HD_a2"},
        {"trailing control bytes go, blanks stay", "Volume_1 = HD_a2 \t\r\n", 1, 1, "/mnt/HD/HD_a2 "},
        {"directory chosen by the line", "Volume_1 = HD_b2\n", 1, 1, "/mnt/HD/HD_b2"},
        {"no blanks around =", "Volume_1=HD_a2\n", 1, 0, ""},
        {"Volume_10 is not volume 1", "Volume_10 = HD_x2\nVolume_11 = HD_y2\n", 1, 0, ""},
        {"Volume_10 before volume 1", "Volume_10 = HD_x2\nVolume_1 = HD_a2\n", 1, 1, "/mnt/HD/HD_a2"},
        {"the first of two lines wins", "Volume_1 = HD_b2\nVolume_1 = HD_a2\n", 1, 1, "/mnt/HD/HD_b2"},
        {"last line without a line end", "Volume_1 = HD_a2\nVolume_2 = HD_b2", 2, 1, "/mnt/HD/HD_b2"},
        {"volume not listed", "Volume_1 = HD_a2\nVolume_2 = HD_b2\n", 3, 0, ""},
        {"search text anywhere in the line", "share Volume_4 = HD_d2\n", 4, 1, "/mnt/HD/HD_d2"},
        {"empty file", "", 1, 0, ""},
        // The volume path buffer holds 31 bytes: "/mnt/HD/" and a directory of up to 23 bytes.
        {"longest volume path that fits", "Volume_1 = " + long_dir(23) + "\n", 1, 1, "/mnt/HD/" + long_dir(23)},
        {"volume path one byte too long", "Volume_1 = " + long_dir(24) + "\n", 1, 0, ""},
        {"too long first line decides", "Volume_1 = " + long_dir(40) + "\nVolume_1 = HD_a2\n", 1, 0, ""},
        // A line longer than the line buffer is no line of the format: no piece of it matches.
        {"10000-byte line hiding a volume line", junk + "Volume_1 = HD_c2\nVolume_1 = HD_a2\n", 1, 1, "/mnt/HD/HD_a2"},
        {"10000-byte line before another volume", junk + "\nVolume_2 = HD_b2\n", 2, 1, "/mnt/HD/HD_b2"},
        {"binary garbage with NUL bytes", binary + "\nVolume_1 = HD_a2\n", 1, 1, "/mnt/HD/HD_a2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::write_file("/etc/shared_name", c.file);
        // Twice the callers' size, so that the upper half can show a write past the end.
        char buf[64];
        std::memset(buf, 'Z', sizeof buf);
        // Stops at the first wrong result, because the checks below choose what to expect by it.
        ASSERT_EQ(isVolumeExist(c.n, buf), c.result);
        if (c.result == 1) {
            // Reads up to the terminator, so a path stored without one would show up with Z bytes
            // behind it.
            EXPECT_EQ(std::string(buf), c.path);
        } else {
            // Compares all 64 bytes, so even a single NUL stored at the front counts as a write.
            EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'Z')) << "buffer written on a miss";
        }
        // Callers give 32 bytes: nothing beyond them is ever touched.
        EXPECT_EQ(std::string(buf + 32, 32), std::string(32, 'Z'));
    }
}

TEST_F(VolumeLookupTest, MissingBufferOrFileIsMinusOneWithItsMessage) {
    // With a readable file in place, the -1 below can only come from the null buffer. Both
    // failures return -1, and the captured message tells them apart.
    sandbox::set_shared_name({"Volume_1 = HD_a2"});
    sandbox::StdoutCapture null_out;
    EXPECT_EQ(isVolumeExist(1, nullptr), -1);
    EXPECT_EQ(null_out.finish(), "isVolumeExist path is NULL \n");

    ::unlink("/etc/shared_name");
    char buf[32] = "untouched";
    sandbox::StdoutCapture missing_out;
    EXPECT_EQ(isVolumeExist(1, buf), -1);
    EXPECT_EQ(missing_out.finish(), "Can not read /etc/shared_name \n");
    EXPECT_STREQ(buf, "untouched");

    // A directory in its place cannot be read as the file either.
    ASSERT_EQ(sandbox::run("mkdir /etc/shared_name"), 0);
    sandbox::StdoutCapture dir_out;
    // Accepts 0 as well as -1: on Linux a directory can be opened for reading and fail only at the
    // first read, so it may look like a file without lines. The printed text is therefore not
    // compared.
    EXPECT_NE(isVolumeExist(1, buf), 1);
    dir_out.finish();
    EXPECT_STREQ(buf, "untouched");
    ::rmdir("/etc/shared_name");
}

}  // namespace
