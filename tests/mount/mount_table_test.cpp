// Reading mount tables and listing lines, and the guards that keep a removal out of mounted
// filesystems.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "mount/mount.hpp"
#include "mount_test_support.hpp"
#include "sandbox.hpp"

namespace {

using isomount::mount::count_mount_entries;
using isomount::mount::ListingMatch;
using isomount::mount::parse_listing_line;
using mount_test::MountEngineTest;

// Runs the counter on a table held in memory, so each case needs no file. The string must outlive
// the stream, which reads straight from its buffer.
int count_in(const std::string &table, const char *dir, bool below) {
    // fmemopen takes a plain void pointer, hence the cast; mode "r" keeps the stream from writing
    // to the const string.
    std::FILE *f = fmemopen(const_cast<char *>(table.data()), table.size(), "r");
    // ASSERT_NE would not compile here, because it returns without a value and this function
    // returns int.
    EXPECT_NE(f, nullptr);
    int n = count_mount_entries(f, dir, below);
    std::fclose(f);
    return n;
}

TEST(CountMountEntries, MatchesWholeEscapedDirectoriesOnly) {
    const std::string long_opts(10000, 'o');
    // The table mixes near misses with true matches. The 10,000-byte options come just before the
    // last row, so finding "/mnt/isoMount/last" also shows that reading carries on correctly after
    // a very long line.
    const std::string table =
        "/dev/loop0 /mnt/isoMount/a ext4 rw 0 0\n"
        "/dev/loop1 /mnt/isoMount/a ext4 rw 0 0\n"           // stacked on the same directory
        "/dev/loop2 /mnt/isoMount/ab ext4 rw 0 0\n"          // shares a prefix only
        "/dev/loop3 /mnt/isoMount/a\\040b\\012c ext4 rw 0 0\n"  // blank and newline, escaped
        "/dev/loop4 /mnt/isoMount/a/sub ext4 " + long_opts + " 0 0\n"
        "/dev/loop5 /mnt/isoMount/last ext4 rw 0 0";         // no final newline
    // With `below` false only the directory itself counts; with true, the directory and what lies
    // under it. For "/mnt/isoMount/a" that is 2 stacked mounts, then 2 plus "a/sub" = 3, while
    // "ab" and "a b\nc" share only the prefix. The directory is given unescaped and compared as
    // spelled, so "a/" finds 0.
    struct Row {
        const char *dir;
        bool below;
        int count;
    } rows[] = {
        {"/mnt/isoMount/a", false, 2},      {"/mnt/isoMount/a", true, 3},
        {"/mnt/isoMount/a/", false, 0},     {"/mnt/isoMount/a b\nc", false, 1},
        {"/mnt/isoMount/a/sub", false, 1},  {"/mnt/isoMount/last", false, 1},
        {"/mnt/isoMount", false, 0},        {"/mnt/isoMount", true, 6},
        {"/", true, 6},                     {"", false, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(count_in(table, r.dir, r.below), r.count) << "[" << r.dir << "] below=" << r.below;
    // Without a table the answer is -1, which a caller can tell from 0, no entry.
    EXPECT_EQ(count_mount_entries(nullptr, "/x", false), -1);
}

TEST(ParseListingLine, DeviceAndLoopDevice) {
    // The search text ends in " type", which keeps "/mnt/isoMount/d" from matching "dd". The
    // device is what stands before it, without the separating blank, and may be empty. The loop
    // text runs to the closing bracket or the end of the line; a comma does not end it, so
    // "loop=/dev/loop1,ro" gives "/dev/loop1,ro".
    struct Row {
        const char *line, *search;
        bool found;
        std::string device, loop;  // loop "" = none listed
    } rows[] = {
        {"/mnt/HD/HD_a2/d.iso on /mnt/isoMount/d type iso9660 (ro,loop=/dev/loop3)",
         "on /mnt/isoMount/d type", true, "/mnt/HD/HD_a2/d.iso", "/dev/loop3"},
        {"/dev/loop0 on /mnt/isoMount/d type ext4 (rw,relatime)", "on /mnt/isoMount/d type", true,
         "/dev/loop0", ""},
        {"img on /mnt/isoMount/d type udf (ro,loop=/dev/loop12", "on /mnt/isoMount/d type", true,
         "img", "/dev/loop12"},
        {"a b.iso on /mnt/isoMount/a b type x (loop=/dev/loop1,ro)", "on /mnt/isoMount/a b type", true,
         "a b.iso", "/dev/loop1,ro"},
        {"on /mnt/isoMount/d type x (rw)", "on /mnt/isoMount/d type", true, "", ""},
        {"/dev/loop0 on /mnt/isoMount/dd type ext4 (rw)", "on /mnt/isoMount/d type", false, "", ""},
        {"", "on /mnt/isoMount/d type", false, "", ""},
    };
    for (const Row &r : rows) {
        // The match holds pointers with lengths, so the pieces are copied out by length; a null
        // `loop` means that none was listed.
        ListingMatch m{};
        ASSERT_EQ(parse_listing_line(r.line, r.search, &m), r.found) << r.line;
        if (!r.found) continue;
        EXPECT_EQ(std::string(m.device, m.device_len), r.device) << r.line;
        EXPECT_EQ(m.loop ? std::string(m.loop, m.loop_len) : std::string(), r.loop) << r.line;
    }
}

class MountGuards : public MountEngineTest {};

TEST_F(MountGuards, StillMountedFollowsTheKernel) {
    using isomount::mount::still_mounted;
    mount_test::make_dirs("/mnt/isoMount/plain");
    mount_test::mount_tmpfs("/mnt/isoMount/m");
    // The name holds blanks, a newline and a backslash, which the kernel's table writes as octal
    // escapes, so a plain text comparison would miss it.
    const std::string odd = "/mnt/isoMount/" + mount_test::every_byte_name();
    mount_test::mount_tmpfs(odd);
    EXPECT_TRUE(still_mounted("/mnt/isoMount/m"));
    EXPECT_TRUE(still_mounted("/mnt/isoMount//m/"));  // spelled differently, same directory
    EXPECT_TRUE(still_mounted(odd.c_str()));
    EXPECT_FALSE(still_mounted("/mnt/isoMount/plain"));
    EXPECT_FALSE(still_mounted("/mnt/isoMount/missing"));
    EXPECT_FALSE(still_mounted(""));
    EXPECT_FALSE(still_mounted(nullptr));
    // /etc/mtab is not consulted: a stale regular file listing a directory changes nothing.
    sandbox::set_mtab_file("share-fs /mnt/isoMount/plain tmpfs rw 0 0\n");
    // The same question as before the stale table was written, and the same answer.
    EXPECT_FALSE(still_mounted("/mnt/isoMount/plain"));
}

TEST_F(MountGuards, DeviceFallbackSeesMountPoints) {
    using isomount::mount::is_mount_point_by_device;
    mount_test::make_dirs("/mnt/isoMount/plain");
    mount_test::mount_tmpfs("/mnt/isoMount/m");
    sandbox::write_file("/mnt/isoMount/file", "x");
    EXPECT_TRUE(is_mount_point_by_device("/mnt/isoMount/m"));
    // The root is its own parent, so comparing device numbers with ".." alone would not reveal it.
    EXPECT_TRUE(is_mount_point_by_device("/"));
    EXPECT_FALSE(is_mount_point_by_device("/mnt/isoMount/plain"));
    EXPECT_FALSE(is_mount_point_by_device("/mnt/isoMount/file"));
    EXPECT_FALSE(is_mount_point_by_device("/mnt/isoMount/missing"));
    EXPECT_FALSE(is_mount_point_by_device(nullptr));
}

TEST_F(MountGuards, RemovalNeverReachesIntoAMountedFilesystem) {
    using isomount::mount::remove_dir_if_unmounted;
    sandbox::FakeTools tools;
    // The script logs the call and then really removes, so a wrong removal shows in the files too.
    // The absolute path keeps the script from finding itself on PATH.
    tools.add_script("rm", "exec /bin/rm \"$@\"");
    // Mounted on the directory itself, and mounted deeper inside it.
    mount_test::mount_tmpfs("/mnt/isoMount/on");
    sandbox::write_file("/mnt/isoMount/on/keep", "data");
    mount_test::mount_tmpfs("/mnt/isoMount/inside/deep/m");
    sandbox::write_file("/mnt/isoMount/inside/deep/m/keep", "data");
    EXPECT_FALSE(remove_dir_if_unmounted("/mnt/isoMount/on"));
    // "inside" is no mount point itself; only a look at what is mounted below it can refuse this.
    EXPECT_FALSE(remove_dir_if_unmounted("/mnt/isoMount/inside"));
    EXPECT_FALSE(remove_dir_if_unmounted("/mnt/isoMount/inside/"));
    // The refusal must come before rm starts: rm would delete the files in the mount before
    // failing on the busy mount point.
    EXPECT_TRUE(tools.calls("rm").empty());
    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/on/keep"), "data");
    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/inside/deep/m/keep"), "data");
}

TEST_F(MountGuards, RemovalOfUnmountedDirectoriesOfAnyName) {
    using isomount::mount::remove_dir_if_unmounted;
    sandbox::FakeTools tools;
    tools.add_script("rm", "exec /bin/rm \"$@\"");
    // Every byte, a blank-led name, and a 4095-byte path whose escaping outgrows 2048 bytes.
    const std::string dirs[] = {
        "/mnt/isoMount/" + mount_test::every_byte_name(),
        "/mnt/isoMount/ -rf x",
        mount_test::long_dir(4095),
    };
    for (const std::string &d : dirs) {
        tools.clear_log();
        mount_test::make_dirs(d);
        // At 4095 bytes the path is already at the system's limit, so a file name could not be
        // added.
        if (d.size() < 4000) sandbox::write_file(d + "/f", "x");
        EXPECT_TRUE(remove_dir_if_unmounted(d.c_str())) << d.size();
        EXPECT_FALSE(sandbox::exists(d)) << d.size();
        EXPECT_EQ(tools.calls("rm"), (std::vector<std::vector<std::string>>{{"-rf", d}})) << d.size();
    }
    EXPECT_FALSE(remove_dir_if_unmounted(""));
    EXPECT_FALSE(remove_dir_if_unmounted(nullptr));
    // Unquoted, "/mnt/isoMount/ -rf x" would split into "/mnt/isoMount/", "-rf" and "x", and the
    // parent directory would be gone.
    EXPECT_TRUE(sandbox::exists("/mnt/isoMount"));
}

}  // namespace
