// The subcommands beside the share operations: user rename, merge, probe, admin and copy.
#include <cstdio>

#include "tool_support.hpp"

namespace tooltest {
namespace {

using DeviceTest = ToolTest;

// Two calls run in a row: one without --notify that must leave the service log empty, one with it
// that must run exactly two commands, cifsconf before atalkconf.
TEST_F(DeviceTest, UserRenameReachesEveryVolumeAndNotifiesOnlyWhenAsked) {
    ToolResult r = isoshare({"user-rename", "alice", "alicia"});
    ASSERT_EQ(r.status, 0) << r;
    // The platform gets the second name first, for each existing volume.
    for (const char *volume : {"/mnt/HD/HD_a2", "/mnt/HD/HD_b2"})
        EXPECT_EQ(sandbox::read_file(std::string(volume) + "/.systemfile/.user_rename.log"), "alicia\talice\t0\n")
            << volume;
    // Checked before the second call, whose --notify fills this same log.
    EXPECT_TRUE(sandbox::service_log().empty());

    ToolResult n = isoshare({"user-rename", "--notify", "bob", "robert"});
    ASSERT_EQ(n.status, 0) << n;
    EXPECT_EQ(sandbox::service_log(), (std::vector<std::string>{"cifsconf", "atalkconf"}));
}

TEST_F(DeviceTest, MergeBringsBackAVolumeKeptInTheOlderFile) {
    // The comment is given so that the end of the test can tell a share restored with its fields
    // from one restored by name alone.
    add("disc", {"--comment", "old"});
    // Turn the current configuration into the older file that a firmware update leaves behind.
    ASSERT_EQ(std::rename("/mnt/HD/HD_a2/.systemfile/.iso_mount_merge.xml", "/mnt/HD/HD_a2/.systemfile/.iso_mount.xml"),
              0);
    // Shows that the older file is not listed by itself; otherwise the share found after the merge
    // would prove nothing.
    ASSERT_TRUE(shares().empty());
    ::unlink("/tmp/isoplatform-commands.log");

    ToolResult r = isoshare({"merge"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("merge done\n"), std::string::npos) << r;
    // The restore that iso_mount -o runs publishes, then the merge does.
    EXPECT_EQ(sandbox::service_log(), (std::vector<std::string>{"iso_mount -o", "cifsconf", "cifsconf", "atalkconf"}));
    nlohmann::json list = shares();
    // Exactly one entry: the share is neither lost nor doubled. The assertion also ends the test
    // before list[0] is read from an empty list.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "disc");
    EXPECT_EQ(list[0]["comment"], "old");

    // Nothing left to merge: still a success, and no command runs.
    ::unlink("/tmp/isoplatform-commands.log");
    // The log was removed again just above, so an empty log now speaks for this second merge
    // alone.
    ToolResult again = isoshare({"merge"});
    EXPECT_EQ(again.status, 0) << again;
    EXPECT_TRUE(sandbox::service_log().empty());
}

TEST_F(DeviceTest, ProbeReportsTheMountTableAndTheShareNames) {
    // HD_a2, HD_a4 and HD_c1 are in the table and HD_b2 is not, which gives volume_num 1 and
    // volume_b2_exist 0 below.
    sandbox::set_mtab_file("/dev/sda2 /mnt/HD/HD_a2 ext4 rw 0 0\n/dev/sda4 /mnt/HD_a4 ext4 rw 0 0\n"
                           "/dev/sdc1 /mnt/USB/HD_c1 vfat rw 0 0\n");
    // The names come from a source apart from the mount table: HD_b2 still reports Volume_2
    // although it is not mounted.
    sandbox::set_shared_name({"Volume_1 = HD_a2", "Volume_2 = HD_b2", "USB_1 = HD_c1"});
    ToolResult r = isoshare({"--debug", "probe", "--json"});
    ASSERT_EQ(r.status, 0) << r;
    // Debug lines go to standard error, so standard output can still be parsed as JSON under
    // --debug.
    EXPECT_NE(r.err.find("volume num=1"), std::string::npos) << r;  // the library's debug lines
    nlohmann::json doc = parse_json(r);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["volume_num"], 1);
    EXPECT_EQ(doc["volume_a2_exist"], 1);
    EXPECT_EQ(doc["volume_b2_exist"], 0);
    EXPECT_EQ(doc["hidden_a4_exist"], 1);
    EXPECT_EQ(doc["volume_b2_map_disk"], 2);
    EXPECT_EQ(doc["share_name_a2"], "Volume_1");
    EXPECT_EQ(doc["share_name_b2"], "Volume_2");
    // The array keeps 15 places however few partitions are named; HD_c1 fills index 0 and an
    // unnamed place holds an empty string.
    ASSERT_EQ(doc["share_name_c_part"].size(), 15u);
    EXPECT_EQ(doc["share_name_c_part"][0], "USB_1");
    EXPECT_EQ(doc["share_name_c_part"][1], "");
    ASSERT_EQ(doc["usb_part_mounted"].size(), 15u);
    EXPECT_EQ(doc["usb_part_mounted"][0], 1);
    // The partition is vfat in the mount table, hence 1.
    EXPECT_EQ(doc["usb_part_not_ntfs"][0], 1);

    ToolResult text = isoshare({"probe"});
    ASSERT_EQ(text.status, 0) << text;
    // The newlines at both ends make the match a whole row: the key padded to 20 columns, then the
    // value.
    EXPECT_NE(text.out.find("\nshare_name_a2       Volume_1\n"), std::string::npos) << text;
    EXPECT_NE(text.out.find("\nusb_part_mounted    1 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"), std::string::npos) << text;
}

TEST_F(DeviceTest, AdminPrintsTheAccountWithUserId500) {
    ToolResult r = isoshare({"admin"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "sysadmin\n");

    // Only ids 0 and 1000 remain, so the lookup must fail with status 1 and a message on standard
    // error.
    sandbox::set_users({{"root", 0, 0}, {"alice", 1000}});
    ToolResult none = isoshare({"admin"});
    EXPECT_EQ(none.status, 1) << none;
    EXPECT_EQ(none.err, "isoshare admin: no account with user id 500 was found\n");
}

TEST_F(DeviceTest, CopyIntoADirectoryAndItsFailures) {
    sandbox::write_file("/tmp/src/notes.txt", "some notes\n");
    // The destination is an existing directory, so the file keeps its name inside it, while the
    // message repeats the destination as it was typed.
    ToolResult r = isoshare({"copy", "/tmp/src/notes.txt", "/mnt/HD/HD_b2"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "copied '/tmp/src/notes.txt' to '/mnt/HD/HD_b2'\n");
    EXPECT_EQ(sandbox::read_file("/mnt/HD/HD_b2/notes.txt"), "some notes\n");

    struct Case {
        std::string src, dst, reason;
    } cases[] = {
        {"/tmp/src/nosuch", "/tmp/x", "'/tmp/src/nosuch': No such file or directory"},
        {"/tmp/src", "/tmp/x", "'/tmp/src' is a directory"},
        {"/tmp/src/notes.txt", "/tmp/src/notes.txt", "CP: source & dest can't be the same"},
        // The copy's own words name the step; the cause follows them.
        {"/tmp/src/notes.txt", "/tmp/nodir/notes.txt", "'/tmp/nodir': No such file or directory"},
        {"/tmp/src/notes.txt", "/tmp/src/notes.txt/x", "'/tmp/src/notes.txt' is not a directory"},
    };
    for (const auto &c : cases) {
        // Names the failing pair, since all cases share the checks below.
        SCOPED_TRACE(c.src + " -> " + c.dst);
        ToolResult f = isoshare({"copy", c.src, c.dst});
        EXPECT_EQ(f.status, 1) << f;
        EXPECT_EQ(f.out, "") << f;
        const std::size_t at = f.err.find("isoshare copy: could not copy '" + c.src + "' to '" + c.dst + "': ");
        ASSERT_NE(at, std::string::npos) << f;
        // Searched apart from the prefix because other words may stand between them. For
        // /tmp/nodir/notes.txt the reason names the absent parent, not the destination.
        EXPECT_NE(f.err.find(c.reason), std::string::npos) << f;
    }
    // The source must survive every refusal, above all the copy onto itself.
    EXPECT_EQ(sandbox::read_file("/tmp/src/notes.txt"), "some notes\n");
    // A failed copy must not create the missing parent directory.
    EXPECT_FALSE(sandbox::exists("/tmp/nodir"));
}

}  // namespace
}  // namespace tooltest
