// Removing shares: with their real mount, with an unmount that fails, and from the list alone.
#include "mount/mount.hpp"
#include "ops_fixture.hpp"

namespace ops_test {
namespace {

using Lines = std::vector<std::string>;

class RemoveTest : public OpsTest {};

TEST_F(RemoveTest, DeleteUnmountsRemovesAndReportsTheSmallerCount) {
    add_real("disc", "one");
    add_real("other", "two");
    clear_logs();

    ASSERT_EQ(isoMount__delShare("disc"), 0);

    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/disc"));
    EXPECT_EQ(entries("/mnt/isoMount"), Lines{"other"});
    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/other/hello.txt"), "two");
    EXPECT_EQ(names(load()), Lines{"other"});
    EXPECT_EQ(config("HD_a2").find("<name>disc</name>"), std::string::npos) << config("HD_a2");
    EXPECT_EQ(sandbox::service_log(),
              (Lines{"mediactl -c", "sync", "usagestat --iso-share-num 1", "cifsconf", "atalkconf"}));
}

TEST_F(RemoveTest, FailedUnmountKeepsTheShareAndReturnsItsCode) {
    add_real("disc", "kept");
    const auto shares = load();
    const std::string stored = config_identity("HD_a2");
    // fuser would kill whoever uses the mount; here it only logs.
    tools_->add("fuser");
    // What the platform's tools print instead of a known text leaves the share mounted, so it is busy
    // too, once "umount -f" has been tried again a few times.
    Lines retried{"fuser"};
    for (int i = 0; i < isomount::mount::kUmountAttempts; ++i) retried.push_back("umount");
    const struct {
        const char *output;
        int code;
        Lines ran;
    } cases[] = {
        {"umount: /mnt/isoMount/disc: device is busy\n", -4, {"fuser", "umount"}},
        {"umount: /mnt/isoMount/disc: target is busy.\n", -4, retried},
        {"umount: /mnt/isoMount/disc: invalid block device\n", -1, {"fuser", "umount"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        clear_logs();
        tools_->add("umount", c.output, 32);
        EXPECT_EQ(isoMount__delShare("disc"), c.code);
        EXPECT_EQ(tools_->names(), c.ran);
        EXPECT_EQ(sandbox::read_file("/mnt/isoMount/disc/hello.txt"), "kept");
        EXPECT_EQ(load(), shares);
        EXPECT_EQ(config_identity("HD_a2"), stored);
        EXPECT_EQ(sandbox::service_log(), Lines{});
    }
}

TEST_F(RemoveTest, UnmountedShareIsKeptByDeleteAndDroppedByDeleteFromList) {
    seed("HD_a2", {share_on("HD_a2", "disc"), share_on("HD_a2", "other")});
    const auto shares = load();
    const std::string stored = config_identity("HD_a2");

    EXPECT_EQ(isoMount__delShare("disc"), ISOMOUNT_UMOUNT_NOT_MOUNTED);
    EXPECT_STREQ(isoMount_last_error(),
                 "could not delete share 'disc': '/mnt/isoMount/disc' is not mounted (or umount reported an invalid "
                 "block device); the share stays registered");
    EXPECT_EQ(load(), shares);
    EXPECT_EQ(config_identity("HD_a2"), stored);
    EXPECT_EQ(sandbox::service_log(), Lines{});

    EXPECT_EQ(isoMount__delShareList("disc"), 0);
    EXPECT_EQ(names(load()), Lines{"other"});
    EXPECT_EQ(sandbox::service_log(), (Lines{"sync", "cifsconf", "atalkconf"}));
}

TEST_F(RemoveTest, DeleteFromListLeavesTheMountAlone) {
    add_real("disc", "still here");
    clear_logs();
    EXPECT_EQ(isoMount__delShareList("disc"), 0);
    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/disc/hello.txt"), "still here");
    EXPECT_EQ(load(), std::vector<Share>{});
    EXPECT_EQ(sandbox::service_log(), (Lines{"sync", "cifsconf", "atalkconf"}));
}

// A record's mount path is only ever "/mnt/isoMount/" + one name. One that names anything else
// (here "/mnt", a mounted filesystem) must not reach the unmount, which kills its users and
// removes it.
TEST_F(RemoveTest, MountPathOutsideTheShareDirectoryIsNeverUnmounted) {
    for (const char *tool : {"fuser", "umount", "rm"}) tools_->add(tool);
    const char *const kPaths[] = {"/mnt", "/mnt/isoMount/", "/mnt/isoMount/..", "/mnt/isoMount/a/b",
                                  "mnt/isoMount/disc"};
    for (const char *path : kPaths) {
        SCOPED_TRACE(path);
        Share s = share_on("HD_a2", "disc");
        s.mount_path = path;
        seed("HD_a2", {s});
        const std::string stored = config_identity("HD_a2");
        clear_logs();

        EXPECT_EQ(isoMount__delShare("disc"), -1);
        EXPECT_EQ(tools_->names(), Lines{});
        EXPECT_EQ(names(load()), Lines{"disc"});
        EXPECT_EQ(config_identity("HD_a2"), stored);
    }
    EXPECT_TRUE(sandbox::is_mounted("/mnt"));
}

}  // namespace
}  // namespace ops_test
