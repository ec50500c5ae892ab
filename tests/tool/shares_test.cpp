// The share subcommands with real loop mounts of an ext4 image and the platform stand-in: what
// each one changes, and how a failure is reported.
#include <algorithm>
#include <sys/mount.h>
#include <sys/stat.h>

#include "share_fixtures.hpp"
#include "tool_support.hpp"

namespace tooltest {
namespace {

using SharesTest = ToolTest;

// Runs the share subcommands against real images and checks what they did from several sides:
// their output, the stored records, the mounts and the log of platform commands. A lookup in that
// log compares whole lines and ignores how often or in which order they came. The log also holds
// what earlier commands of the same test caused, so a test that wants to see that nothing ran
// first deletes it after its own preparations. Failure cases check what is left behind as well as
// the message.
bool logged(const std::string &line) {
    auto log = sandbox::service_log();
    return std::find(log.begin(), log.end(), line) != log.end();
}

// ls -A leaves out "." and ".." but shows other dot files, so hidden leftovers count. The path is
// put between single quotes for the shell and must not hold one itself.
bool dir_is_empty(const std::string &dir) {
    std::string out;
    sandbox::run("ls -A '" + dir + "'", &out);
    return out.empty();
}

TEST_F(SharesTest, AddRegistersMountsAndListsTheShare) {
    const std::string name = "disc one";  // a blank: one word for every command all the same
    // The values are chosen so that a lost option shows up in the record. "-7" begins with a dash
    // and must still be taken as the value of --media-flag, not as another option.
    ToolResult r = isoshare({"add", name, kImage, "--comment", "first disc", "--read-list", "#alice#,#@staff#",
                             "--media-flag", "-7", "--remote", "1", "--available", "no"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "added share 'disc one': '" + std::string(kImage) + "' mounted on '/mnt/isoMount/disc one'\n");
    EXPECT_EQ(r.err, "");

    EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/disc one"));
    // Reading a known file through the mount proves that the right image is there; an empty
    // directory or another image would not have it.
    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/disc one/" + std::string(kImageFile)), kImageText);
    // The number is the count of shares after the change, here the first one.
    EXPECT_TRUE(logged("usagestat --iso-share-num 1"));
    EXPECT_TRUE(logged("cifsconf"));
    EXPECT_TRUE(logged("atalkconf"));

    nlohmann::json list = shares();
    ASSERT_EQ(list.size(), 1u);
    // The full record, so a missing or additional key fails as well. Numbers must be JSON numbers:
    // -7, not "-7". The fields without an option in the command show what an add stores by
    // default.
    const nlohmann::json expected = {
        {"name", name},          {"comment", "first disc"},         {"path", kImage},
        {"mount_path", "/mnt/isoMount/disc one"},                    {"read_list", "#alice#,#@staff#"},
        {"invalid_users", ""},   {"media_flag", -7},                {"remote_access", 1},
        {"share_access_locked", 0}, {"target_path", 0},             {"available", "no"},
    };
    EXPECT_EQ(list[0], expected);
    // Looking up one share has to give the same record as the listing of all.
    EXPECT_EQ(share(name), expected);

    ToolResult table = isoshare({"list"});
    ASSERT_EQ(table.status, 0) << table;
    // rfind with position 0 can match only at the very start, so this asks whether the table
    // begins with its heading.
    EXPECT_EQ(table.out.rfind("NAME ", 0), 0u) << table;
    // The newline in front ties the match to the start of a row, so the words cannot be found
    // somewhere inside another column.
    EXPECT_NE(table.out.find("\ndisc one  off "), std::string::npos) << table;
    EXPECT_NE(table.out.find("first disc\n"), std::string::npos) << table;

    ToolResult details = isoshare({"show", name});
    ASSERT_EQ(details.status, 0) << details;
    EXPECT_NE(details.out.find("\nmedia_flag:          -7\n"), std::string::npos) << details;
}

TEST_F(SharesTest, ControlBytesInANameStayOnOneRow) {
    // No add takes such a name any more; a file written before may still hold one.
    const std::string name = "a\tb\nc";
    // Writes the configuration directly, because add refuses such a name and could not bring the
    // share into the file.
    sandbox::write_file("/mnt/HD/HD_a2/.systemfile/.iso_mount_merge.xml",
                        sharefx::config_xml({{.name = name, .path = kImage}}));
    ToolResult table = isoshare({"list"});
    ASSERT_EQ(table.status, 0) << table;
    // Two line ends: the heading and one row. Printed raw, the newline in the name would make it
    // three.
    EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 2) << table;
    // The five bytes of the name come out as seven characters, with the tab as \t and the newline
    // as \n.
    EXPECT_NE(table.out.find("\na\\tb\\nc  "), std::string::npos) << table;
    // JSON carries the bytes themselves.
    EXPECT_EQ(shares()[0]["name"], name);
}

TEST_F(SharesTest, FailedAddSaysWhatFailedAndLeavesNothing) {
    const std::string zeros = "/mnt/HD/HD_a2/iso/zeros.img";
    // A regular, readable file on the volume, but with nothing except zeros in it: it passes the
    // checks made beforehand and fails only when it is mounted, which is the late failure this
    // test needs.
    ASSERT_EQ(sandbox::run("truncate -s 1M '" + zeros + "'"), 0);
    struct Case {
        std::string name, image, message;
    } cases[] = {
        {"disc", "/mnt/HD/HD_a2/iso/nosuch.img", "isoshare add: cannot read the image '/mnt/HD/HD_a2/iso/nosuch.img'"},
        {"disc", "", "isoshare add: the image path is empty"},
        {"a/b", kImage, "isoshare add: invalid share name 'a/b'"},
        {"..", kImage, "isoshare add: invalid share name '..'"},
        {"", kImage, "isoshare add: invalid share name ''"},
        // The mount tool's own words say why.
        {"disc", zeros,
         "isoshare add: could not add share 'disc': mounting '" + zeros +
             "' on '/mnt/isoMount/disc' failed: wrong fs type, bad option, bad superblock on /dev/loop"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + " " + c.image);
        ToolResult r = isoshare({"add", c.name, c.image});
        EXPECT_EQ(r.status, 1) << r;
        // Compares only the beginning, because the mount tool's message goes on with the number of
        // the loop device, which differs between runs.
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r;
        EXPECT_EQ(r.out, "") << r;
        // The failed mount of zeros.img comes after its mount directory was needed, so the tool
        // must have cleaned that up again.
        EXPECT_TRUE(dir_is_empty("/mnt/isoMount"));
    }
    EXPECT_TRUE(shares().empty());
    // No add has succeeded in this test so far, so the log needs no clearing: this command in it
    // could come only from a failed one.
    EXPECT_FALSE(logged("cifsconf"));

    // What the mount tool's "wrong fs type" means for a disc image is said after its words.
    ToolResult blank = isoshare({"add", "disc", zeros});
    EXPECT_EQ(blank.status, 1) << blank;
    EXPECT_NE(blank.err.find("wrong fs type"), std::string::npos) << blank;
    EXPECT_NE(blank.err.find("not an ISO 9660 or UDF image"), std::string::npos) << blank;
    EXPECT_TRUE(shares().empty());

    // Has to come last, since no add can work without this directory. rmdir removes only an empty
    // one, so it also confirms that the failures left nothing in it.
    ASSERT_EQ(::rmdir("/mnt/isoMount"), 0);
    ToolResult r = isoshare({"add", "disc", kImage});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, "isoshare add: the mount directory cannot be made: /mnt/isoMount/ does not exist\n") << r;
}

TEST_F(SharesTest, AddOfATakenNameIsRefusedAndTheFirstShareStays) {
    const std::string other = "/mnt/HD/HD_a2/iso/other.img";
    // The second image holds a different file, so the content read below tells which of the two is
    // mounted.
    sandbox::make_ext4_image(other, {{"other.txt", "other\n"}});
    add("disc", {"--comment", "first"});
    ToolResult r = isoshare({"add", "disc", other, "--comment", "second"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, "isoshare add: a share named 'disc' exists already (on /mnt/HD/HD_a2)\n");
    // An image mounted over the first would count 2 here, even if the records were untouched.
    EXPECT_EQ(sandbox::mount_count("/mnt/isoMount/disc"), 1);
    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/disc/" + std::string(kImageFile)), kImageText);
    nlohmann::json list = shares();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["comment"], "first");
    EXPECT_EQ(list[0]["path"], kImage);
}

// The steps build on one another: a row gives the options of one command and the full state
// expected after it, including what earlier rows set. A new row therefore has to carry on the
// values of the row before it.
TEST_F(SharesTest, ModifyChangesOnlyTheOptionsGiven) {
    add("disc", {"--comment", "c", "--read-list", "#alice#", "--media-flag", "5", "--remote", "1"});
    struct Step {
        std::vector<std::string> options;
        std::string comment, read_list, invalid_users;
        int locked;
    } steps[] = {
        // A list not given is not sent: the add's empty invalid-users list stays as stored.
        {{"--comment", "new"}, "new", "#alice#", "", 0},
        {{"--locked", "1"}, "new", "#alice#", "", 1},
        {{"--invalid-users", "#bob#"}, "new", "#alice#", "#nobody#,#bob#", 1},
        // Nor is "#nobody#" put in front of it once more when another option is changed.
        {{"--comment", "again"}, "again", "#alice#", "#nobody#,#bob#", 1},
        {{"--read-list", "", "--locked", "0"}, "again", "", "#nobody#,#bob#", 0},
    };
    for (const auto &s : steps) {
        // Names only the first option and its value, so a row needs at least these two entries;
        // the last row has four.
        SCOPED_TRACE(s.options[0] + " " + s.options[1]);
        std::vector<std::string> args = {"modify", "disc"};
        args.insert(args.end(), s.options.begin(), s.options.end());
        ToolResult r = isoshare(args);
        // Fatal, because after a failed step the expected values of the following rows would no
        // longer fit.
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, "modified share 'disc'\n");
        nlohmann::json got = share("disc");
        EXPECT_EQ(got["comment"], s.comment);
        EXPECT_EQ(got["read_list"], s.read_list);
        EXPECT_EQ(got["invalid_users"], s.invalid_users);
        EXPECT_EQ(got["share_access_locked"], s.locked);
        // From here on come fields that no step touches. They were set by the add to values other
        // than the usual ones, so a modify that wrote defaults back would be noticed.
        EXPECT_EQ(got["media_flag"], 5);
        EXPECT_EQ(got["remote_access"], 1);
        EXPECT_EQ(got["path"], kImage);
        EXPECT_EQ(got["mount_path"], "/mnt/isoMount/disc");
    }
}

TEST_F(SharesTest, ModifyKeepsADenyAllListWholeSoItIsExpanded) {
    // With an empty read list the deny-all marker is stored as given ...
    add("disc", {"--invalid-users", "#nobody#,#@allaccount#"});
    ASSERT_EQ(share("disc")["invalid_users"], "#nobody#,#@allaccount#");
    // ... and a later read list must see it whole: everybody else is refused by name.
    ToolResult r = isoshare({"modify", "disc", "--read-list", "#alice#"});
    ASSERT_EQ(r.status, 0) << r;
    nlohmann::json got = share("disc");
    EXPECT_EQ(got["read_list"], "#alice#");
    // The group of all accounts is replaced by names, leaving out those on the read list: alice
    // may read, so bob and sysadmin remain behind "#nobody#". Had the earlier listing lost part of
    // the marker, there would be nothing to expand.
    EXPECT_EQ(got["invalid_users"], "#nobody#,#bob#,#sysadmin#");
}

TEST_F(SharesTest, PublicRemoteAndRename) {
    // Sets both lists, which public must empty, next to a media flag and an availability, which it
    // must leave alone.
    add("disc", {"--read-list", "#alice#", "--invalid-users", "#bob#", "--media-flag", "3", "--available", "no"});

    ToolResult pub = isoshare({"public", "disc"});
    ASSERT_EQ(pub.status, 0) << pub;
    nlohmann::json got = share("disc");
    EXPECT_EQ(got["read_list"], "");
    EXPECT_EQ(got["invalid_users"], "");
    EXPECT_EQ(got["media_flag"], 3);
    EXPECT_EQ(got["available"], "no");

    // Goes on, off and on again, so both directions are tried from the opposite state. The last
    // "on" is also what the check after the rename relies on.
    for (const auto &[state, value] : {std::pair{"on", 1}, std::pair{"off", 0}, std::pair{"on", 1}}) {
        ToolResult r = isoshare({"remote", "disc", state});
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, std::string("remote access of share 'disc' is ") + state + "\n");
        EXPECT_EQ(share("disc")["remote_access"], value);
    }

    const std::string second = "/mnt/HD/HD_a2/iso/second.img";
    sandbox::make_ext4_image(second, {{"second.txt", "2\n"}});
    add("second", {}, second);
    ToolResult taken = isoshare({"rename", "disc", "second"});
    EXPECT_EQ(taken.status, 1) << taken;
    EXPECT_EQ(taken.err, "isoshare rename: a share named 'second' exists already (on /mnt/HD/HD_a2)\n");
    EXPECT_EQ(shares().size(), 2u);

    // A rename to the name it has changes nothing, and says so.
    ::unlink("/tmp/isoplatform-commands.log");
    // One name that exists and one that does not. For "nosuch" the missing share has to be
    // reported, not that the two names are the same.
    for (const char *same : {"disc", "nosuch"}) {
        SCOPED_TRACE(same);
        ToolResult r = isoshare({"rename", same, same});
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.out, "") << r;
        EXPECT_EQ(r.err, std::string(same) == "disc"
                             ? "isoshare rename: share 'disc' is named so already: nothing was renamed\n"
                             : "isoshare rename: no share named 'nosuch'\n")
            << r;
    }
    // Means something only because the log was deleted just before the loop; the adds above had
    // written this command to it.
    EXPECT_FALSE(logged("cifsconf"));
    EXPECT_EQ(shares().size(), 2u);

    ToolResult r = isoshare({"rename", "disc", "renamed"});
    ASSERT_EQ(r.status, 0) << r;
    // Only the record gets the new name. The mount stays where it is, so name and directory differ
    // from now on.
    EXPECT_EQ(r.out, "renamed share 'disc' to 'renamed' (still mounted on '/mnt/isoMount/disc')\n");
    nlohmann::json list = shares();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "second");
    EXPECT_EQ(list[1]["name"], "renamed");  // a rename moves the share to the end
    EXPECT_EQ(list[1]["mount_path"], "/mnt/isoMount/disc");
    EXPECT_EQ(list[1]["remote_access"], 1);
    // A rename keeps the number of shares, so the count reported is still 2.
    EXPECT_TRUE(logged("usagestat --iso-share-num 2"));
}

TEST_F(SharesTest, AMissingShareIsAFailureAndNothingRuns) {
    // With one real share present, "nosuch" has to fail because of its name and not because the
    // list is empty.
    add("disc");
    ::unlink("/tmp/isoplatform-commands.log");
    const std::vector<std::vector<std::string>> cases = {
        {"show", "nosuch"},          {"show", "--json", "nosuch"}, {"modify", "nosuch", "--comment", "x"},
        {"public", "nosuch"},        {"remote", "nosuch", "on"},   {"rename", "nosuch", "x"},
        {"delete", "nosuch"},        {"delete", "--keep-mount", "nosuch"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        ToolResult r = isoshare(args);
        EXPECT_EQ(r.status, 1) << r;
        // The prefix names only the subcommand, without options: "show --json" reports as
        // "isoshare show".
        EXPECT_EQ(r.err, "isoshare " + args[0] + ": no share named 'nosuch'\n") << r;
        EXPECT_EQ(r.out, "") << r;
    }
    // The whole log must be empty, not just free of one command: a missing share has to be noticed
    // before any service is told.
    EXPECT_TRUE(sandbox::service_log().empty());
    EXPECT_EQ(shares().size(), 1u);
}

TEST_F(SharesTest, DeleteUnmountsRemovesAndDropsTheShare) {
    const std::string second = "/mnt/HD/HD_a2/iso/second.img";
    sandbox::make_ext4_image(second, {{"second.txt", "2\n"}});
    add("disc");
    // A second share with its own image shows that the delete takes only the one named.
    add("keep", {}, second);
    ToolResult r = isoshare({"delete", "disc"});
    ASSERT_EQ(r.status, 0) << r;
    // fuser, which the unmount runs, may print on standard output before the tool does.
    EXPECT_NE(r.out.find("deleted share 'disc' and unmounted '/mnt/isoMount/disc'\n"), std::string::npos) << r;
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/disc"));
    // Unmounting alone would leave an empty directory behind; the delete has to remove that too.
    EXPECT_FALSE(sandbox::exists("/mnt/isoMount/disc"));
    EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/keep"));
    EXPECT_TRUE(logged("mediactl -c"));
    EXPECT_TRUE(logged("usagestat --iso-share-num 1"));
    nlohmann::json list = shares();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "keep");
}

TEST_F(SharesTest, DeleteOfAnUnmountedShareFailsUntilKeepMountDropsTheRecord) {
    add("disc");
    // Unmounts without the tool, so the record says mounted while the system does not.
    ASSERT_EQ(::umount2("/mnt/isoMount/disc", 0), 0);
    ToolResult r = isoshare({"delete", "disc"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err.rfind("isoshare delete: could not delete share 'disc': '/mnt/isoMount/disc' is not mounted", 0), 0u)
        << r;
    // The message has to name the way out, which the second half of the test then takes.
    EXPECT_NE(r.err.find("'isoshare delete --keep-mount'"), std::string::npos) << r;
    // The failed delete must keep the record, or the next command would find no share to drop.
    EXPECT_EQ(shares().size(), 1u);

    ToolResult keep = isoshare({"delete", "--keep-mount", "disc"});
    ASSERT_EQ(keep.status, 0) << keep;
    EXPECT_TRUE(shares().empty());
}

TEST_F(SharesTest, DeleteKeepMountLeavesTheMount) {
    add("disc");
    // The option stands after the name here and before it in the test above; both orders have to
    // work.
    ToolResult r = isoshare({"delete", "disc", "--keep-mount"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "deleted the record of share 'disc'; '/mnt/isoMount/disc' was left as it was\n");
    EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/disc"));
    EXPECT_TRUE(shares().empty());
    // A normal delete runs this command, as the delete test shows; with --keep-mount nothing is
    // unmounted, so it must not run.
    EXPECT_FALSE(logged("mediactl -c"));
}

TEST_F(SharesTest, DeleteOfABusyShareReportsBusyAndKeepsIt) {
    add("disc");
    sandbox::FakeTools tools;
    tools.add("fuser");
    tools.add("umount", "umount: /mnt/isoMount/disc: device is busy\n", 32);
    ToolResult r = isoshare({"delete", "disc"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, "isoshare delete: could not delete share 'disc': '/mnt/isoMount/disc' is busy; the share stays "
                     "registered\n");
    // One call: a busy share is reported at once and the unmount is not tried again.
    EXPECT_EQ(tools.calls("umount").size(), 1u);
    EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/disc"));
    EXPECT_EQ(shares().size(), 1u);
}

}  // namespace
}  // namespace tooltest
