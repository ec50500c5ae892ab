// isoshare status and isoshare restore, the stand-in "iso_mount -o" that runs the restore, and the
// systemd unit that runs it at boot: shares mounted for real, then taken down behind the tool's
// back as a reboot does.
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "tool_support.hpp"

namespace tooltest {
namespace {

using StatusTest = ToolTest;

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The states of the shares (by name) and orphans (by mount path) of a status or restore document.
std::map<std::string, std::string> states(const nlohmann::json &doc) {
    std::map<std::string, std::string> m;
    for (const auto &s : doc["shares"]) m[s["name"]] = s["state"];
    for (const auto &o : doc["orphans"]) m[o["mount_path"]] = o["state"];
    return m;
}

TEST_F(StatusTest, StatusBeforeAndAfterTheRestoreOfARebootedDevice) {
    add("disc");
    ASSERT_EQ(sandbox::run("cp " + std::string(kImage) + " /mnt/HD/HD_a2/iso/copy.img"), 0);
    add("copy", {}, "/mnt/HD/HD_a2/iso/copy.img");
    ASSERT_EQ(sandbox::run("umount /mnt/isoMount/disc && umount /mnt/isoMount/copy && rmdir /mnt/isoMount/copy"), 0);

    ToolResult before = isoshare({"status"});
    EXPECT_EQ(before.status, 3) << before;
    EXPECT_TRUE(contains(before.out, "share 'disc': the image is not mounted\n")) << before;
    EXPECT_TRUE(contains(before.out, "share 'copy': the mount directory is missing\n")) << before;
    EXPECT_TRUE(contains(before.out, "2 of 2 entries not in order\n"
                                     "2 shares are not mounted (as after a reboot): run 'isoshare restore' to mount "
                                     "them again\n"))
        << before;
    ToolResult json = isoshare({"status", "--json"});
    EXPECT_EQ(json.status, 3) << json;
    nlohmann::json doc = parse_json(json);
    EXPECT_EQ(doc["in_order"], false);
    EXPECT_EQ(states(doc), (std::map<std::string, std::string>{{"disc", "not-mounted"}, {"copy", "directory-missing"}}));

    ToolResult r = isoshare({"restore"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "restored share 'disc': '/mnt/HD/HD_a2/iso/disc.img' mounted on '/mnt/isoMount/disc'\n"
                     "restored share 'copy': '/mnt/HD/HD_a2/iso/copy.img' mounted on '/mnt/isoMount/copy'\n"
                     "2 restored, 0 already mounted, 0 could not be restored\n");
    EXPECT_EQ(sandbox::read_file(std::string("/mnt/isoMount/copy/") + kImageFile), kImageText);

    ToolResult after = isoshare({"status"});
    EXPECT_EQ(after.status, 0) << after;
    EXPECT_TRUE(contains(after.out, "all 2 shares are mounted from their images\n")) << after;
    EXPECT_FALSE(contains(after.out, "isoshare restore")) << after;

    ToolResult again = isoshare({"restore", "--json"});
    EXPECT_EQ(again.status, 0) << again;
    nlohmann::json again_doc = parse_json(again);
    for (const auto &s : again_doc["shares"]) EXPECT_EQ(s["action"], "none") << s;
}

TEST_F(StatusTest, RestoreNamesEachShareItCouldNotRestoreAndFails) {
    add("disc");
    ASSERT_EQ(sandbox::run("cp " + std::string(kImage) + " /mnt/HD/HD_a2/iso/gone.img"), 0);
    add("gone", {}, "/mnt/HD/HD_a2/iso/gone.img");
    ASSERT_EQ(sandbox::run("umount /mnt/isoMount/disc && umount /mnt/isoMount/gone && rm /mnt/HD/HD_a2/iso/gone.img"),
              0);

    ToolResult r = isoshare({"restore"});
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.err, "isoshare restore: could not restore share 'gone' on '/mnt/isoMount/gone': the image does not "
                     "exist\n");
    EXPECT_TRUE(contains(r.out, "1 restored, 0 already mounted, 1 could not be restored\n")) << r;
    EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/disc"));

    ToolResult json = isoshare({"restore", "--json"});
    EXPECT_EQ(json.status, 3) << json;
    nlohmann::json doc = parse_json(json);
    EXPECT_EQ(doc["failed"], 1);
    ASSERT_EQ(doc["shares"].size(), 2u);
    EXPECT_EQ(doc["shares"][0]["action"], "none");
    EXPECT_EQ(doc["shares"][1]["action"], "failed");
    EXPECT_EQ(doc["shares"][1]["reason"], "the image does not exist");
}

TEST_F(StatusTest, AFailedRestoreMountSaysWhyInTheMountToolsWords) {
    const std::string img = "/mnt/HD/HD_a2/iso/zeros.img";
    ASSERT_EQ(sandbox::run("cp " + std::string(kImage) + " " + img), 0);
    add("zeros", {}, img);
    // The disc's filesystem is gone by the next boot.
    ASSERT_EQ(sandbox::run("umount /mnt/isoMount/zeros && dd if=/dev/zero of=" + img + " bs=64k count=16 2>/dev/null"),
              0);
    const std::string why = "mounting '" + img + "' on '/mnt/isoMount/zeros' failed: wrong fs type, bad option, "
                            "bad superblock on /dev/loop";
    ToolResult r = isoshare({"restore"});
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.err.rfind("isoshare restore: could not restore share 'zeros' on '/mnt/isoMount/zeros': " + why, 0), 0u)
        << r;
    nlohmann::json doc = parse_json(isoshare({"restore", "--json"}));
    ASSERT_EQ(doc["shares"].size(), 1u);
    EXPECT_EQ(doc["shares"][0]["reason"].get<std::string>().rfind(why, 0), 0u) << doc;
}

TEST_F(StatusTest, OrphanMountsAreReportedAndUnmountedOnlyWithTheOption) {
    add("disc");
    ASSERT_EQ(::mkdir("/mnt/isoMount/stray", 0755), 0);
    ASSERT_EQ(sandbox::run("cp " + std::string(kImage) + " /mnt/HD/HD_a2/iso/stray.img && "
                           "mount -o loop /mnt/HD/HD_a2/iso/stray.img /mnt/isoMount/stray"),
              0);

    ToolResult status = isoshare({"status", "--json"});
    EXPECT_EQ(status.status, 3) << status;
    EXPECT_EQ(states(parse_json(status)),
              (std::map<std::string, std::string>{{"disc", "mounted"}, {"/mnt/isoMount/stray", "orphan"}}));

    ToolResult kept = isoshare({"restore"});
    EXPECT_EQ(kept.status, 0) << kept;
    EXPECT_TRUE(contains(kept.out, "orphan mount '/mnt/isoMount/stray' from '/mnt/HD/HD_a2/iso/stray.img': no share "
                                   "record names it"))
        << kept;
    EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/stray"));

    ToolResult taken = isoshare({"restore", "--unmount-orphans"});
    EXPECT_EQ(taken.status, 0) << taken;
    EXPECT_TRUE(contains(taken.out, "unmounted '/mnt/isoMount/stray' (no share record named it)\n")) << taken;
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/stray"));
    EXPECT_EQ(isoshare({"status"}).status, 0);
}

// What an ordinary user can do to a share whose image lies in a folder that user may write (a
// data volume's folders are writable over SMB): after a reboot, put a link (or a FIFO) in the
// image's place, or a link in place of a folder on its path. The restore runs as root at boot and
// must mount none of it; status must call none of it healthy.
TEST_F(StatusTest, RestoreRefusesWhatAUserPutInPlaceOfAnImage) {
    const std::string pub = "/mnt/HD/HD_a2/public", priv = "/mnt/HD/HD_a2/private";
    ASSERT_EQ(sandbox::run("mkdir -p " + pub + "/sub " + priv + " /mnt/outside && chmod 0700 " + priv), 0);
    // Root's own discs, which the user cannot read, and a file outside every volume.
    sandbox::make_ext4_image(priv + "/secret.img", {{kImageFile, "root's secret\n"}});
    ASSERT_EQ(sandbox::run("chmod 0600 " + priv + "/secret.img && cp " + priv + "/secret.img " + priv +
                           "/folder.img && cp " + priv + "/secret.img /mnt/outside/x.img"),
              0);
    // A block device holding the secret.
    std::string device;
    ASSERT_EQ(sandbox::run("losetup -f --show " + priv + "/secret.img", &device), 0);
    while (!device.empty() && device.back() == '\n') device.pop_back();
    ASSERT_EQ(device.rfind("/dev/loop", 0), 0u) << device;

    struct Case {
        std::string name;
        std::string image;    // below the public folder
        std::string replace;  // the user's shell command
        std::string state, reason;
    };
    const std::string link_reason =
        "the image is a symbolic link, or a folder on its path is one: it is not mounted through it";
    const Case cases[] = {
        {"root-only", pub + "/root-only.img", "rm root-only.img && ln -s " + priv + "/secret.img root-only.img",
         "image-link", link_reason},
        {"device", pub + "/device.img", "rm device.img && ln -s " + device + " device.img", "image-link", link_reason},
        {"outside", pub + "/outside.img", "rm outside.img && ln -s /mnt/outside/x.img outside.img", "image-link",
         link_reason},
        {"folder", pub + "/sub/folder.img", "mv sub sub.old && ln -s " + priv + " sub", "image-link", link_reason},
        {"fifo", pub + "/fifo.img", "rm fifo.img && mkfifo fifo.img", "image-not-file",
         "the image is no regular file (a device, a directory, a FIFO or a socket)"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(sandbox::run("cp " + std::string(kImage) + " '" + c.image + "'"), 0);
        add(c.name, {}, c.image);
    }
    ASSERT_EQ(sandbox::run("cp " + std::string(kImage) + " " + pub + "/good.img"), 0);
    add("good", {}, pub + "/good.img");
    ASSERT_EQ(sandbox::run("chown -R 1000:100 " + pub), 0);

    // The reboot, then the user at work.
    ASSERT_EQ(sandbox::run("umount /mnt/isoMount/*"), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sandbox::run("cd " + pub + " && setpriv --reuid 1000 --regid 100 --clear-groups sh -c " +
                               sh_quote(c.replace)),
                  0);
    }
    struct stat st {};
    ASSERT_EQ(::lstat((pub + "/root-only.img").c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_uid, 1000u) << "the link was not made by the user";

    ToolResult status = isoshare({"status"});
    EXPECT_EQ(status.status, 3) << status;
    for (const Case &c : cases)
        EXPECT_TRUE(contains(status.out, "share '" + c.name + "': " + c.reason + "\n")) << c.name << status;

    ToolResult r = isoshare({"restore"});
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.out, "restored share 'good': '" + pub + "/good.img' mounted on '/mnt/isoMount/good'\n"
                     "1 restored, 0 already mounted, 5 could not be restored\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(contains(r.err, "could not restore share '" + c.name + "' on '/mnt/isoMount/" + c.name +
                                        "': " + c.reason + "\n"))
            << r;
        EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/" + c.name));
    }
    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/good/" + std::string(kImageFile)), kImageText);

    ToolResult json = isoshare({"status", "--json"});
    EXPECT_EQ(json.status, 3) << json;
    std::map<std::string, std::string> want{{"good", "mounted"}};
    for (const Case &c : cases) want[c.name] = c.state;
    EXPECT_EQ(states(parse_json(json)), want);
}

// A share still mounted from its image, whose image a user then replaced with a link: what the
// share serves differs from what the record names, and the next restore would refuse it.
TEST_F(StatusTest, AMountedShareWhoseImageIsNowALinkIsAFault) {
    add("disc");
    ASSERT_EQ(sandbox::run("mv " + std::string(kImage) + " /mnt/HD/HD_a2/iso/moved.img && ln -s moved.img " + kImage),
              0);
    ToolResult status = isoshare({"status"});
    EXPECT_EQ(status.status, 3) << status;
    EXPECT_TRUE(contains(status.out, "share 'disc': the image is a symbolic link, or a folder on its path is one: it "
                                     "is not mounted through it (mounted there now: '/mnt/HD/HD_a2/iso/moved.img')\n"))
        << status;
    EXPECT_EQ(states(parse_json(isoshare({"status", "--json"}))),
              (std::map<std::string, std::string>{{"disc", "image-link"}}));
}

// A backslash is shown doubled, so that a name holding a backslash and an "n" never reads like one
// holding a line feed. Add refuses such a name (no SMB client can name it); an older file may
// still hold one.
TEST_F(StatusTest, ABackslashInANameIsShownDoubled) {
    add("anb");
    ASSERT_EQ(sandbox::run("umount /mnt/isoMount/anb && sed -i 's|anb<|a\\\\nb<|g' "
                           "/mnt/HD/HD_a2/.systemfile/.iso_mount_merge.xml && mv /mnt/isoMount/anb '/mnt/isoMount/a\\nb'"),
              0);
    ToolResult status = isoshare({"status"});
    EXPECT_EQ(status.status, 3) << status;
    EXPECT_TRUE(contains(status.out, "share 'a\\\\nb': the image is not mounted\n")) << status;
    EXPECT_TRUE(contains(status.out, "\na\\\\nb  not-mounted  /mnt/isoMount/a\\\\nb  ")) << status;
    ToolResult list = isoshare({"list"});
    EXPECT_TRUE(contains(list.out, "\na\\\\nb  on")) << list;
}

TEST_F(StatusTest, IsoMountDashORestoresTheShares) {
    add("disc");
    ASSERT_EQ(sandbox::run("umount /mnt/isoMount/disc"), 0);
    ::unlink("/tmp/isoplatform-commands.log");
    std::string out;
    ASSERT_EQ(sandbox::run("iso_mount -o", &out), 0) << out;
    EXPECT_EQ(sandbox::service_log(), (std::vector<std::string>{"iso_mount -o", "cifsconf"}));
    EXPECT_EQ(sandbox::read_file(std::string("/mnt/isoMount/disc/") + kImageFile), kImageText);
}

TEST_F(StatusTest, RestoreShowsProgressOnATerminalOnly) {
    const std::string img = sandbox::make_squashfs_image("/mnt/HD/HD_a2/iso/small.sqfs", {{"f", "x"}});
    std::string cmds;
    for (int i = 0; i < 20; ++i) {
        const std::string n = "s" + std::to_string(i);
        cmds += "cp " + img + " /mnt/HD/HD_a2/iso/" + n + ".sqfs && " + tooltest::isoshare_command() + " add " + n +
                " /mnt/HD/HD_a2/iso/" + n + ".sqfs >/dev/null && umount /mnt/isoMount/" + n + " && ";
    }
    ASSERT_EQ(sandbox::run(cmds + "true"), 0);

    std::string shown;
    ASSERT_EQ(sandbox::run("script -qec \"" + tooltest::isoshare_command() + " restore\" /dev/null", &shown), 0) << shown;
    EXPECT_TRUE(contains(shown, "restoring 20/20 s19")) << shown;
    EXPECT_TRUE(contains(shown, "20 restored, 0 already mounted, 0 could not be restored")) << shown;

    ASSERT_EQ(sandbox::run("umount /mnt/isoMount/s0"), 0);
    ToolResult plain = isoshare({"restore"});
    EXPECT_EQ(plain.status, 0) << plain;
    EXPECT_FALSE(contains(plain.err, "restoring")) << plain;
}

TEST(RestoreUnitTest, SystemdAcceptsTheUnit) {
    if (sandbox::run("command -v systemd-analyze >/dev/null") != 0) GTEST_SKIP() << "no systemd-analyze here";
    sandbox::require();
    const std::string unit = sandbox::read_file(ISOMOUNT_SOURCE_DIR "/tools/isoshare/systemd/isomount-restore.service.in");
    ASSERT_TRUE(contains(unit, "Type=oneshot\n")) << unit;
    ASSERT_TRUE(contains(unit, "After=local-fs.target\n")) << unit;
    // A mount namespace of its own would keep the restored mounts from everybody else.
    for (const char *own_namespace : {"\nPrivateTmp=", "\nPrivateMounts=", "\nProtectSystem=", "\nProtectHome=",
                                      "\nPrivateDevices=", "\nReadOnlyPaths=", "\nTemporaryFileSystem="})
        EXPECT_FALSE(contains(unit, own_namespace)) << own_namespace;
    // The command as the installed tree has it is not here: the unit is checked with the built
    // isoshare in its place.
    std::string text = unit;
    const std::string token = "@ISOSHARE_COMMAND@";
    const std::size_t at = text.find(token);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, token.size(), ISOSHARE_DIR "/isoshare");
    ASSERT_EQ(::mkdir("/tmp/unit", 0700), 0);
    sandbox::write_file("/tmp/unit/isomount-restore.service", text);
    std::string out;
    EXPECT_EQ(sandbox::run("systemd-analyze verify --man=no /tmp/unit/isomount-restore.service 2>&1", &out), 0) << out;
    EXPECT_EQ(out, "");
    sandbox::run("rm -rf /tmp/unit");
}

}  // namespace
}  // namespace tooltest
