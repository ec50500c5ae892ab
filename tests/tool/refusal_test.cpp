// Every refusal of isoshare names its real reason, and leaves nothing mounted and nothing stored;
// the library is never asked to mount what it would not keep.
#include <algorithm>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include "tool_support.hpp"

namespace tooltest {
namespace {

// Gives isoshare arguments and surroundings it must turn down, then compares exit status and both
// output streams with exact texts. SetUp leaves one mounted share, a copy of the stored file in
// stored_ and no service log; expect_unchanged measures the sandbox against that state after a
// refused command. Because a refusal must leave the state alone, long tables of cases run one
// after another with no reset between them. The later tests draw the line between what is refused,
// what is accepted with a warning and what is kept because it could not be checked.
class RefusalTest : public ToolTest {
  protected:
    void SetUp() override {
        // The override replaces the base fixture's SetUp, so it has to be called by hand, and
        // before the first isoshare run.
        ToolTest::SetUp();
        // A share renamed away from its directory: "/mnt/isoMount/first" stays mounted, no share
        // is named "first".
        add("first");
        ToolResult r = isoshare({"rename", "first", "moved"});
        // A fatal failure inside SetUp makes GoogleTest skip the test body, so no case runs
        // against a half-built state.
        ASSERT_EQ(r.status, 0) << r;
        // Both copies are good images, so a case that uses them can be refused only for the reason
        // under test: x.img for its place, second.img for the name or list given with it.
        // /tmp/target is where the "evil" link of the first test leads.
        ASSERT_EQ(sandbox::run("mkdir -p /mnt/outside /tmp/target && cp " + std::string(kImage) +
                               " /mnt/outside/x.img && cp " + kImage + " /mnt/HD/HD_a2/iso/second.img"),
                  0);
        // Read after the rename, because add and rename both rewrite the file. The log is removed
        // after them for the same reason: their service commands must not count against a refused
        // case.
        stored_ = sandbox::read_file(kConfig);
        ::unlink("/tmp/isoplatform-commands.log");
    }

    // Only the share of SetUp: one mount, one record, the same stored file, no service command.
    void expect_unchanged(const std::string &what) {
        // The same checks run after many commands; the trace puts the command in question into the
        // failure message.
        SCOPED_TRACE(what);
        nlohmann::json list = shares();
        // Fatal, since list[0] must exist for the next lines. It returns from this helper only:
        // the caller's loop goes on to its next case.
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]["name"], "moved");
        EXPECT_EQ(list[0]["mount_path"], "/mnt/isoMount/first");
        // A count and not a yes or no: a second image mounted over the first would still read as
        // mounted, but would count 2.
        EXPECT_EQ(sandbox::mount_count("/mnt/isoMount/first"), 1);
        // A loop device that a refused add attached and left behind shows here, even when nothing
        // was mounted from it.
        EXPECT_EQ(sandbox::sandbox_loop_devices().size(), 1u);
        // Mounting on a directory that is a symbolic link mounts on its target, so an add that
        // followed "evil" would show up here and not under /mnt/isoMount.
        EXPECT_FALSE(sandbox::is_mounted("/tmp/target"));
        EXPECT_EQ(sandbox::read_file(kConfig), stored_);
        EXPECT_EQ(sandbox::service_log(), std::vector<std::string>{});
    }

    static constexpr const char *kConfig = "/mnt/HD/HD_a2/.systemfile/.iso_mount_merge.xml";
    // Set once in SetUp. A test that changes a share on purpose must call expect_unchanged before
    // that change, or not at all.
    std::string stored_;
};

// The names 'disc' and 'evil' come back in many rows, so a row that wrongly succeeded would also
// spoil the rows after it; the first failure is the one to read. The row that adds "first" shows
// that a free name is not enough: the share is now called "moved", but its old directory is still
// in use.
TEST_F(RefusalTest, EveryRefusalSaysWhyAndChangesNothing) {
    // Planted before the table so that a mount directory for the name "evil" exists already, as a
    // link out of /mnt/isoMount.
    ASSERT_EQ(::symlink("/tmp/target", "/mnt/isoMount/evil"), 0);
    const std::string second = "/mnt/HD/HD_a2/iso/second.img";
    // The link leads to a good image on the same volume, so only its being a link can be the
    // reason for the refusal.
    ASSERT_EQ(::symlink(second.c_str(), "/mnt/HD/HD_a2/iso/link.img"), 0);
    // Opening a FIFO for reading blocks until a writer comes, and none does here: a tool that
    // simply opened the path would hang instead of failing.
    ASSERT_EQ(::mkfifo("/mnt/HD/HD_a2/iso/fifo.img", 0644), 0);
    // The message is the whole of standard error, warnings and final newline included. Bytes are
    // shown in different ways: the control byte 1 comes out as the four characters \x01 and a
    // newline as \n, while the byte 0xff passes through raw. A backslash is doubled, so the entry
    // dom\bob is printed with two.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"add", "acl1", second, "--read-list", "#@nosuchgroup#"},
         "isoshare add: unknown group 'nosuchgroup' in --read-list\n"},
        {{"add", "acl2", second, "--read-list", "#alice#", "--invalid-users", "#bob#,@ghosts"},
         "isoshare add: unknown group 'ghosts' in --invalid-users\n"},
        {{"modify", "moved", "--read-list", "#@nosuchgroup#"},
         "isoshare modify: unknown group 'nosuchgroup' in --read-list\n"},
        {{"add", "myUSBDisk", second},
         "isoshare add: the share name 'myUSBDisk' is never stored (names holding 'USBDisk' and the name 'P2P' "
         "belong to the device's own shares)\n"},
        {{"add", "P2P", second},
         "isoshare add: the share name 'P2P' is never stored (names holding 'USBDisk' and the name 'P2P' belong to "
         "the device's own shares)\n"},
        {{"add", "di\x01sc", second},
         "isoshare add: the share name 'di\\x01sc' holds a control byte or is not valid UTF-8; the configuration "
         "file cannot keep it\n"},
        {{"add", "disc\xff", second},
         "isoshare add: the share name 'disc\xff' holds a control byte or is not valid UTF-8; the configuration "
         "file cannot keep it\n"},
        {{"add", "line\nbreak", second},
         "isoshare add: the share name 'line\\nbreak' holds a control byte or is not valid UTF-8; the configuration "
         "file cannot keep it\n"},
        {{"add", "g l o b a l", second},
         "isoshare add: the share name 'g l o b a l' is one that Samba reads as one of its own sections (global, "
         "globals, homes, printers, print$, ipc$; case and blanks do not count)\n"},
        {{"add", "cut]here", second},
         "isoshare add: the share name 'cut]here' cannot be published over SMB as written (a blank at either end, a "
         "run of blanks, ']', a backslash or '%')\n"},
        {{"add", "moved", second}, "isoshare add: a share named 'moved' exists already (on /mnt/HD/HD_a2)\n"},
        {{"add", "MOVED", second},
         "isoshare add: the share name 'MOVED' cannot be told apart from the share 'moved' (on /mnt/HD/HD_a2) by "
         "SMB clients, which ignore case and take a run of blanks as one\n"},
        {{"rename", "moved", "Globals"},
         "isoshare rename: the share name 'Globals' is one that Samba reads as one of its own sections (global, "
         "globals, homes, printers, print$, ipc$; case and blanks do not count)\n"},
        {{"rename", "moved", "tab\there"},
         "isoshare rename: the share name 'tab\\there' holds a control byte or is not valid UTF-8; the "
         "configuration file cannot keep it\n"},
        {{"add", "disc", second, "--read-list", "#alice#,#al ice#"},
         // No misleading "unknown user" first: blanks most likely meant separate entries.
         "isoshare add: the entry 'al ice' of --read-list holds a blank, which no user or group name may: separate "
         "entries with commas ('al,ice')\n"},
        {{"add", "disc", second, "--invalid-users", "#dom\\bob#"},
         "isoshare: warning: unknown user 'dom\\\\bob' in --invalid-users: nobody of that name is refused now\n"
         "isoshare add: the deny list entry 'dom\\\\bob' cannot be given to the SMB service (it holds '\\\\', "
         "which Samba reads as a domain separator)\n"},
        {{"modify", "moved", "--read-list", "#+x#"},
         "isoshare: warning: unknown user '+x' in --read-list: nobody of that name can use the share\n"
         "isoshare modify: the read list entry '+x' cannot be given to the SMB "
         "service (it begins with '+' or '&', which Samba reads as a group)\n"},
        {{"modify", "moved", "--read-list", "#alice#", "--invalid-users", "#a;b#"},
         "isoshare: warning: unknown user 'a;b' in --invalid-users: nobody of that name is refused now\n"
         "isoshare modify: the deny list entry 'a;b' cannot be given to the SMB "
         "service (it holds ';')\n"},
        {{"add", "disc", "iso/second.img"},
         "isoshare add: the image path 'iso/second.img' is relative; give it from '/'\n"},
        {{"add", "disc", "/mnt/outside/x.img"},
         "isoshare add: the image '/mnt/outside/x.img' lies on no volume of the volume table; a share of it would "
         "never be stored (the volumes are '/mnt/HD/HD_a2', '/mnt/HD/HD_b2')\n"},
        {{"add", "disc", "/mnt/isoMount/first/" + std::string(kImageFile)},
         "isoshare add: the image '/mnt/isoMount/first/hello.txt' lies inside a mounted share\n"},
        {{"add", "disc", "/mnt/HD/HD_a2/iso/link.img"},
         "isoshare add: the image '/mnt/HD/HD_a2/iso/link.img' is a symbolic link, or a folder on its path is one; "
         "give the path of the file itself\n"},
        {{"add", "disc", "/mnt/HD/HD_a2/iso/fifo.img"},
         "isoshare add: the image '/mnt/HD/HD_a2/iso/fifo.img' is no regular file (a device, a directory, a FIFO or "
         "a socket)\n"},
        {{"add", "evil", second},
         "isoshare add: the mount directory '/mnt/isoMount/evil' is a symbolic link or not a directory\n"},
        {{"add", "first", second}, "isoshare add: the mount directory '/mnt/isoMount/first' is still mounted\n"},
        {{"rename", "moved", "myUSBDisk"},
         "isoshare rename: the share name 'myUSBDisk' is never stored (names holding 'USBDisk' and the name 'P2P' "
         "belong to the device's own shares)\n"},
        {{"rename", "moved", "../../etc/x"},
         "isoshare rename: invalid share name '../../etc/x' (it must not be empty, hold '/', or be '.' or '..')\n"},
        {{"rename", "moved", ""},
         "isoshare rename: invalid share name '' (it must not be empty, hold '/', or be '.' or '..')\n"},
        {{"add", "disc", "/mnt/HD/HD_a2/iso/nosuch.img"},
         "isoshare add: cannot read the image '/mnt/HD/HD_a2/iso/nosuch.img': No such file or directory\n"},
        {{"rename", "moved", ".."},
         "isoshare rename: invalid share name '..' (it must not be empty, hold '/', or be '.' or '..')\n"},
        {{"public", "nosuch"}, "isoshare public: no share named 'nosuch'\n"},
        {{"remote", "nosuch", "on"}, "isoshare remote: no share named 'nosuch'\n"},
        {{"rename", "nosuch", "other"}, "isoshare rename: no share named 'nosuch'\n"},
        {{"delete", "nosuch"}, "isoshare delete: no share named 'nosuch'\n"},
        {{"delete", "--keep-mount", "nosuch"}, "isoshare delete: no share named 'nosuch'\n"},
        {{"modify", "nosuch", "--comment", "x"}, "isoshare modify: no share named 'nosuch'\n"},
        {{"modify", "moved", "--comment", "bad\xff"},
         "isoshare modify: a setting holds a control byte or is not valid UTF-8 (or does not end within its "
         "field); the configuration file cannot keep it\n"},
    };
    for (const Case &c : cases) {
        ToolResult r = isoshare(c.args);
        EXPECT_EQ(r.status, 1) << r;
        // Equality and not a search: a second, misleading reason printed before or after the right
        // one fails the case too.
        EXPECT_EQ(r.err, c.message) << r;
        EXPECT_EQ(r.out, "") << r;
        std::string what;
        // Joins the arguments with blanks, with none before the first: "public nosuch". An empty
        // last argument, as in the rename to "", leaves only a blank at the end.
        for (const std::string &a : c.args) what += (what.empty() ? "" : " ") + a;
        expect_unchanged(what);
    }
    // expect_unchanged looks at mounts and records, not at empty directories, so a mount directory
    // made for a refused "disc" would be noticed only here.
    EXPECT_EQ(::access("/mnt/isoMount/disc", F_OK), -1);
    // Taken as a path, the refused name would lead out of the mount directory:
    // /mnt/isoMount/../../etc/x is /etc/x.
    EXPECT_FALSE(sandbox::exists("/etc/x"));
}

TEST_F(RefusalTest, WithoutTheOperationLockEveryChangeSaysWhyAndChangesNothing) {
    // mkdir applies its mode only to a directory it makes; the chmod sets 0777 even where the
    // directory was there before, and the expected message quotes that mode.
    ASSERT_EQ(sandbox::run("mkdir -p -m 700 /run/isomount && chmod 777 /run/isomount"), 0);
    // The part of the message that all commands share; the loop puts "isoshare" and the subcommand
    // in front.
    const std::string why =
        "the lock directory /run/isomount may be written by others than root (mode 0777): nothing done\n";
    // All of these would succeed with a proper lock directory, as the share "moved" and the image
    // exist, so the lock is the only thing that can stop them. Delete is listed twice because
    // --keep-mount asks for a different operation.
    const std::vector<std::string> cases[] = {
        {"add", "disc", "/mnt/HD/HD_a2/iso/second.img"},
        {"modify", "moved", "--comment", "x"},
        {"public", "moved"},
        {"remote", "moved", "on"},
        {"rename", "moved", "other"},
        {"delete", "moved"},
        {"delete", "--keep-mount", "moved"},
    };
    for (const auto &args : cases) {
        ToolResult r = isoshare(args);
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.err, "isoshare " + args[0] + ": " + why) << r;
        EXPECT_EQ(r.out, "") << r;
        // The second word tells the two deletes apart in the trace: "delete moved" and "delete
        // --keep-mount".
        expect_unchanged(args[0] + " " + args[1]);
    }
    // Gives the directory back to its owner alone, so that a command run after this point is not
    // refused for the same mode.
    ASSERT_EQ(::chmod("/run/isomount", 0700), 0);
}

TEST_F(RefusalTest, DeleteFromInsideTheShareRefusesInsteadOfKillingItself) {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // A child process inherits the working directory, so moving this process into the share puts
    // the tool there as well.
    ASSERT_EQ(::chdir("/mnt/isoMount/first"), 0);
    ToolResult r = isoshare({"delete", "moved"});
    // Goes back before anything is checked: staying inside would keep the mount busy and make the
    // second delete fail too.
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err,
              "isoshare delete: could not delete share 'moved': your own process is using the share (its working "
              "directory is inside it); the share stays registered\n")
        << r;
    // Has to come before the second delete, which does change the stored file.
    expect_unchanged("delete from inside");
    // From outside it goes.
    ToolResult outside = isoshare({"delete", "moved"});
    EXPECT_EQ(outside.status, 0) << outside;
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/first"));
}

// Separates "the group does not exist" from "nobody can say whether it exists". The first is
// refused, as the table above shows for nosuchgroup; here the lookup itself fails, and the add
// goes through with the group name kept in the list.
TEST_F(RefusalTest, AGroupThatCannotBeLookedUpIsKeptNotRefused) {
    sandbox::break_group_database();
    ToolResult r = isoshare({"add", "disc", "/mnt/HD/HD_a2/iso/second.img", "--read-list", "#@discs#"});
    ASSERT_EQ(r.status, 0) << r;
    nlohmann::json list = shares();
    // The new share comes after the one of SetUp, so it is list[1]; the size check guards that
    // index.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["read_list"], "#@discs#");
    EXPECT_EQ(list[1]["invalid_users"], "");
}

TEST_F(RefusalTest, ModifyOfAShareWhoseReadListGroupsAreGoneAsksForANewList) {
    add("disc", {"--read-list", "#@staff#"}, "/mnt/HD/HD_a2/iso/second.img");
    // The group has to exist while the share is added, or the add would be refused. This then
    // replaces the groups by a set without staff, which leaves the stored list naming a group that
    // is gone.
    sandbox::set_groups({{"allaccount", 60, {"alice", "bob"}}});
    // The load keeps the stored list (emptied it would be public) ...
    EXPECT_EQ(share("disc")["read_list"], "#@staff#");
    // ... a change of another setting leaves it as stored ...
    ToolResult r = isoshare({"modify", "disc", "--comment", "new"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(share("disc")["comment"], "new");
    EXPECT_EQ(share("disc")["read_list"], "#@staff#");
    // ... and a change that gives it again is refused (the tool knows the group is gone).
    r = isoshare({"modify", "disc", "--comment", "newer", "--read-list", "#@staff#"});
    // The refusal covers the command as a whole: --comment was fine by itself, yet the comment
    // stays "new" and does not become "newer".
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, "isoshare modify: unknown group 'staff' in --read-list\n") << r;
    EXPECT_EQ(share("disc")["comment"], "new");
    r = isoshare({"modify", "disc", "--comment", "newer", "--read-list", "#alice#"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(share("disc")["comment"], "newer");
    EXPECT_EQ(share("disc")["read_list"], "#alice#");
}

TEST_F(RefusalTest, UnknownUsersAreKeptWithAWarning) {
    // Two misspelt users and a known one. Unlike an unknown group, an unknown user does not stop
    // the add: the status is 0 and the warnings go to standard error.
    ToolResult r = isoshare({"add", "disc", "/mnt/HD/HD_a2/iso/second.img", "--read-list", "#alcie#,#alice#",
                             "--invalid-users", "#bobb#"});
    ASSERT_EQ(r.status, 0) << r;
    // The warnings come in the order read list, then deny list, and differ in their ending, since
    // a wrong name locks somebody out in one and lets somebody in through the other. The known
    // user alice brings none.
    EXPECT_EQ(r.err, "isoshare: warning: unknown user 'alcie' in --read-list: nobody of that name can use the share\n"
                     "isoshare: warning: unknown user 'bobb' in --invalid-users: nobody of that name is refused now\n")
        << r;
    EXPECT_EQ(share("disc")["read_list"], "#alcie#,#alice#");
    r = isoshare({"modify", "disc", "--read-list", "#alice#,#@staff#"});
    ASSERT_EQ(r.status, 0) << r;
    // The deny list still holds 'bobb', but only a list given with the command is checked, so no
    // old warning comes back.
    EXPECT_EQ(r.err, "") << r;
}

TEST_F(RefusalTest, AnUnreadableFileGivesOneWarningPerList) {
    // The text breaks off inside the first item, with a count of 1 and no closing tags, as after
    // an interrupted write.
    sandbox::write_file(kConfig, "<?xml version=\"1.0\"?>\n<config><iso_mount><count>1</count><item><name>cut");
    ToolResult r = isoshare({"list"});
    EXPECT_EQ(r.status, 1) << r;
    // Comparing the whole of standard error is what proves that the warning is printed once and
    // not again for each time the file is read.
    EXPECT_EQ(r.err, "isoshare: warning: Volume_1 (/mnt/HD/HD_a2): its configuration file "
                     "'/mnt/HD/HD_a2/.systemfile/.iso_mount_merge.xml' cannot be read; its shares are not shown, and "
                     "the file is kept as it is\n")
        << r;
}

TEST_F(RefusalTest, ListWithoutAVolumeTableSaysSoOnce) {
    ASSERT_EQ(::unlink("/etc/shared_name"), 0);
    // The first element names its type in full, which lets the compiler read the bare braces after
    // it as lists of arguments too.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"list"}, {"list", "--json"}, {"status"},
                                                 {"status", "--json"}}) {
        ToolResult r = isoshare(args);
        // status could not check at all: 4, not the 3 of a share that is not in order.
        EXPECT_EQ(r.status, args[0] == "status" ? 4 : 1) << r;
        // Holds for the --json forms as well: a script gets no output at all and not an empty
        // document that would look like "no shares".
        EXPECT_EQ(r.out, "") << r;
        EXPECT_EQ(r.err, "isoshare " + args[0] + ": no volume table exists (/etc/shared_name is missing), so there "
                         "are no shares to list\n")
            << r;
    }
}

}  // namespace
}  // namespace tooltest
