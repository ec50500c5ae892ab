// End to end in the sandbox with the platform stand-in: a commit followed by a fresh load gives
// back the same shares, the stored files have the configuration file's layout, and a merge makes
// a volume's older files its current configuration.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>
#include <vector>

#include "registry/registry.hpp"
#include "isomount.h"
#include "sandbox.hpp"
#include "store/store.hpp"
#include "share_fixtures.hpp"

using sharefx::config_xml;
using sharefx::ListPtr;
using sharefx::make_list;
using sharefx::Share;
using sharefx::shares_of;
using sharefx::stored;

namespace {

// dir is the bare directory name: "HD_a2" gives /mnt/HD/HD_a2/.systemfile/.iso_mount_merge.xml.
std::string current_file(const std::string &dir) { return "/mnt/HD/" + dir + "/.systemfile/.iso_mount_merge.xml"; }

// Four volumes are mapped but only three get a directory, so HD_c2 is a volume that a share's path
// can name while nothing can be stored on it. alice, bob and staff exist, so the access lists used
// below give the load's check no entry to drop.
class StandinStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox::reset();
        sandbox::use_platform_commands();
        sandbox::set_users({{"alice", 1000}, {"bob", 1001}});
        sandbox::set_groups({{"staff", 100, {"alice"}}});
        sandbox::set_shared_name({"Volume_1 = HD_a2", "Volume_2 = HD_b2", "Volume_3 = HD_c2", "Volume_4 = HD_d2"},
                                 true);
        for (const char *dir : {"HD_a2", "HD_b2", "HD_d2"}) sandbox::make_volume(dir);  // no HD_c2
    }
};

TEST_F(StandinStoreTest, CommitThenLoadGivesBackTheSameShares) {
    // By volume the list runs a, b, a, c, d, so list order and volume order differ and the
    // regrouping done by the commit becomes visible.
    const std::vector<Share> shares = {
        {.name = "disc & co", .path = "/mnt/HD/HD_a2/iso/disc.iso", .comment = "first <disc>", .read_list = "#alice#,#@staff#",
         .media_flag = 7, .target_path = 1},
        {.name = "b-one", .path = "/mnt/HD/HD_b2/b one.iso", .invalid_users = "#bob#", .remote_access = 0,
         .share_access_locked = 1, .available = "no"},
        {.name = "a-two", .path = "/mnt/HD/HD_a2/two.iso"},
        {.name = "on-c", .path = "/mnt/HD/HD_c2/c.iso"},  // its volume's mount point does not exist
        {.name = "d-one", .path = "/mnt/HD/HD_d2/d.iso", .mount_path = "/mnt/isoMount/old name"},
    };
    ListPtr list = make_list(shares);
    isomount::isoMount_commit(list.get());

    EXPECT_FALSE(sandbox::exists("/tmp/.iso_mount_merge.xml"));
    // The commit has to pass over the missing volume, not create its directory; the share on it is
    // lost without stopping the volumes that follow, as HD_d2's file shows.
    EXPECT_FALSE(sandbox::exists("/mnt/HD/HD_c2"));
    // The path decides the file and list order is kept within it: shares[0] and shares[2] end up
    // together although shares[1] stands between them. Whole texts are compared, so a change in
    // layout, escaping or count fails here.
    EXPECT_EQ(sandbox::read_file(current_file("HD_a2")), config_xml({shares[0], shares[2]}));
    EXPECT_EQ(sandbox::read_file(current_file("HD_b2")), config_xml({shares[1]}));
    EXPECT_EQ(sandbox::read_file(current_file("HD_d2")), config_xml({shares[4]}));

    ListPtr loaded(isoMount__getInfo());
    ASSERT_NE(loaded, nullptr);
    // Volume order, then file order; the share on the missing volume was stored nowhere.
    EXPECT_EQ(shares_of(loaded.get()),
              (std::vector<Share>{stored(shares[0]), stored(shares[2]), stored(shares[1]), stored(shares[4])}));

    // A second commit replaces every volume's file: a share taken out is gone after the reload.
    Remove_nodeByName(loaded.get(), "b-one");
    isomount::isoMount_commit(loaded.get());
    // A volume left without shares still has its file rewritten, now with no items. Were it
    // skipped, the old file would bring b-one back at the next load.
    EXPECT_EQ(sandbox::read_file(current_file("HD_b2")), config_xml({}));
    ListPtr again(isoMount__getInfo());
    EXPECT_EQ(shares_of(again.get()), (std::vector<Share>{stored(shares[0]), stored(shares[2]), stored(shares[4])}));
    EXPECT_FALSE(sandbox::exists("/tmp/.iso_mount_merge.xml"));
}

TEST_F(StandinStoreTest, MergeTurnsOlderFilesIntoTheCurrentConfiguration) {
    sandbox::set_ads_enable(1);
    const std::string ads = config_xml({{.name = "disc", .path = "/mnt/HD/HD_a2/ads.iso"}});
    const std::string local = config_xml({{.name = "disc", .path = "/mnt/HD/HD_a2/local.iso"}});
    sandbox::write_file("/mnt/HD/HD_a2/.systemfile/.iso_mount_ads.xml", ads);
    sandbox::write_file("/mnt/HD/HD_a2/.systemfile/.iso_mount.xml", local);
    // Volume 2 is current already; volume 4 has nothing at all.
    sandbox::write_file(current_file("HD_b2"), config_xml({{.name = "b", .path = "/mnt/HD/HD_b2/b.iso"}}));

    sandbox::StdoutCapture out;
    EXPECT_EQ(merge_ads_local_iso_xml(), 0);  // the stand-in atalkconf exits 0
    out.finish();
    // iso_mount -o restores, and every restore publishes; then the merge's own publication.
    EXPECT_EQ(sandbox::service_log(), (std::vector<std::string>{"iso_mount -o", "cifsconf", "cifsconf", "atalkconf"}));
    // Both sources stay byte for byte as they were; the merged records go into a separate file.
    EXPECT_EQ(sandbox::read_file("/mnt/HD/HD_a2/.systemfile/.iso_mount_ads.xml"), ads);
    EXPECT_EQ(sandbox::read_file("/mnt/HD/HD_a2/.systemfile/.iso_mount.xml"), local);
    EXPECT_FALSE(sandbox::exists("/tmp/.iso_mount_merge.xml"));

    // This flag is declared outside the fixture and so outlives a test; it is cleared before the
    // load that checks the merged result.
    isoMerge_flag = 0;
    ListPtr loaded(isoMount__getInfo());
    // The ads records come first, so that disc keeps its name. The local disc collides with it and
    // becomes disc_2, while its mount_path still ends in the old name. Volume 2's record passes
    // through unchanged and volume 4 adds nothing.
    EXPECT_EQ(shares_of(loaded.get()), (std::vector<Share>{stored({.name = "disc", .path = "/mnt/HD/HD_a2/ads.iso"}),
                                                           stored({.name = "disc_2", .path = "/mnt/HD/HD_a2/local.iso",
                                                                   .mount_path = "/mnt/isoMount/disc"}),
                                                           stored({.name = "b", .path = "/mnt/HD/HD_b2/b.iso"})}));
}

}  // namespace

namespace {

// The pid of a process that has just ended.
pid_t ended_pid() {
    const pid_t pid = ::fork();
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // inherited from the test program.
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    // The child has been reaped by now; as a zombie its pid would still count as existing.
    return pid;
}

}  // namespace

// A directory goes only if its name carries the pid of an ended process, it is a real directory,
// its mode is 0700 and the committing user owns it. Each case that must stay breaks one of these
// conditions.
TEST_F(StandinStoreTest, ACommitRemovesTheTemporaryDirectoriesOfKilledProcessesOnly) {
    // This child is started before ended_pid() runs and stays alive, so the dead pid cannot be the
    // same number.
    const pid_t running = ::fork();
    if (running == 0) {
        ::pause();
        ::_exit(0);
    }
    // The destructor also runs when an ASSERT below returns early, so the paused child is killed
    // and reaped on every path.
    struct End {
        pid_t pid;
        ~End() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } end{running};
    const std::string dead = std::to_string(ended_pid()), live = std::to_string(running);
    sandbox::write_file("/tmp/outside", "kept");
    struct Case {
        const char *what;
        std::string name;
        std::string make;  // shell commands that make /tmp/NAME
        bool removed;
    } cases[] = {
        {"a dead process's copy of a volume's records", ".isomount." + dead + ".aB3dE9",
         "mkdir -m 0700 D && echo records > D/.iso_mount_merge.xml", true},
        {"a dead process's directory holding a link", ".isomount." + dead + ".link01",
         "mkdir -m 0700 D && ln -s /tmp/outside D/mtab", true},
        {"a running process's directory", ".isomount." + live + ".run001", "mkdir -m 0700 D && echo x > D/mtab", false},
        {"a directory open to others", ".isomount." + dead + ".open01", "mkdir -m 0755 D", false},
        {"a user's directory", ".isomount." + dead + ".user01", "mkdir -m 0700 D && chown 1000 D", false},
        {"a link in place of a directory", ".isomount." + dead + ".lnk001", "mkdir -m 0700 /tmp/aim && ln -s /tmp/aim D",
         false},
        {"no pid in the name", ".isomount.XyZ123", "mkdir -m 0700 D", false},
    };
    for (const Case &c : cases) {
        std::string make = c.make;
        // Each capital D becomes the case's path: "mkdir -m 0755 D" turns into "mkdir -m 0755
        // /tmp/.isomount.PID.open01". The search restarts from the beginning each time, so a case
        // name containing a capital D would make this loop endless.
        for (std::size_t at; (at = make.find('D')) != std::string::npos;) make.replace(at, 1, "/tmp/" + c.name);
        ASSERT_EQ(sandbox::run(make), 0) << c.what;
    }
    ListPtr list = make_list({{.name = "disc", .path = "/mnt/HD/HD_a2/disc.iso"}});
    EXPECT_TRUE(isomount::isoMount_commit(list.get()));
    for (const Case &c : cases) {
        struct stat st {};
        // lstat looks at the entry itself, so a link counts as present whatever it points to.
        EXPECT_EQ(::lstat(("/tmp/" + c.name).c_str(), &st) != 0, c.removed) << c.what;
    }
    // Removing the directory must delete the link inside it, not follow it to this file.
    EXPECT_EQ(sandbox::read_file("/tmp/outside"), "kept");
    EXPECT_TRUE(sandbox::exists("/tmp/aim"));
}

TEST_F(StandinStoreTest, AMergeOfAVolumeWhoseRecordsAreNotRootsAloneDoesNothing) {
    const std::string local = config_xml({{.name = "planted", .path = "/mnt/HD/HD_a2/local.iso"}});
    sandbox::write_file("/mnt/HD/HD_a2/.systemfile/.iso_mount.xml", local);
    struct Case {
        const char *what;
        const char *make;
    } cases[] = {
        {"hidden directory writable by others", "chmod 0777 /mnt/HD/HD_a2/.systemfile"},
        {"older file owned by a user", "chmod 0755 /mnt/HD/HD_a2/.systemfile && chown 1000 /mnt/HD/HD_a2/.systemfile/.iso_mount.xml"},
    };
    // The cases build on each other: the second puts the directory back to 0755 first, leaving the
    // file's owner as the only reason to refuse.
    for (const Case &c : cases) {
        ASSERT_EQ(sandbox::run(c.make), 0) << c.what;
        sandbox::StdoutCapture out;
        EXPECT_EQ(merge_ads_local_iso_xml(), ISOMOUNT_MERGE_FAILED) << c.what;
        out.finish();
        // The text stops at .systemfile, so it matches whether the message names the directory
        // itself or the file below it.
        EXPECT_NE(std::string(isoMount_last_error()).find("volume /mnt/HD/HD_a2: its records are not trusted: /mnt/HD/HD_a2/.systemfile"),
                  std::string::npos)
            << c.what << ": " << isoMount_last_error();
        EXPECT_FALSE(sandbox::exists(current_file("HD_a2"))) << c.what;
        EXPECT_EQ(sandbox::read_file("/mnt/HD/HD_a2/.systemfile/.iso_mount.xml"), local) << c.what;
        // The log is not reset between cases, so it must stay empty throughout: a refused merge
        // neither restores nor publishes.
        EXPECT_EQ(sandbox::service_log(), std::vector<std::string>{}) << c.what;
    }
}
