// The mount engine with the real mount, fuser, umount and losetup on small ext4 and squashfs
// images made at test time. What happened is read from the kernel's table; every test leaves no
// mount and no loop device behind, also when it fails (TearDown cleans up).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "isomount.h"
#include "mount_test_support.hpp"
#include "sandbox.hpp"

namespace {

using mount_test::MountEngineTest;

class RealTools : public MountEngineTest {
  protected:
    void SetUp() override {
        MountEngineTest::SetUp();
        sandbox::use_platform_commands();  // "mediactl" is the platform's; it only logs
    }

    // Loop devices are cleared when their filesystem goes; give the kernel a moment.
    static bool loops_gone() { return sandbox::sandbox_loop_devices_left().empty(); }

    static bool mediactl_ran() {
        for (const std::string &line : sandbox::service_log())
            if (line.find("mediactl -c") != std::string::npos) return true;
        return false;
    }
};

TEST_F(RealTools, MountThenUnmountImagesOfEitherKind) {
    const std::string dir = "/mnt/isoMount/" + mount_test::every_byte_name();
    // Images under odd names too (made under plain names, then renamed).
    const std::string ext4 = "/tmp/a b'c\"$(d)\n.ext4", sqfs = "/tmp/-x ~y;z`w`.sqfs";
    sandbox::make_ext4_image("/tmp/plain.ext4", {{"hello.txt", "hello\n"}});
    sandbox::make_squashfs_image("/tmp/plain.sqfs", {{"hello.txt", "hello\n"}});
    ASSERT_EQ(::rename("/tmp/plain.ext4", ext4.c_str()), 0);
    ASSERT_EQ(::rename("/tmp/plain.sqfs", sqfs.c_str()), 0);
    for (const std::string &image : {ext4, sqfs}) {
        SCOPED_TRACE(image);
        mount_test::make_dirs(dir);
        ASSERT_EQ(isoMount__mountAction(image.c_str(), dir.c_str()), 0);
        EXPECT_EQ(sandbox::mount_count(dir), 1);
        EXPECT_EQ(sandbox::read_file(dir + "/hello.txt"), "hello\n");
        EXPECT_EQ(sandbox::sandbox_loop_devices().size(), 1u);

        EXPECT_EQ(isoMount__umountAction(dir.c_str()), 0);
        EXPECT_FALSE(sandbox::is_mounted(dir));
        EXPECT_FALSE(sandbox::exists(dir));
        EXPECT_TRUE(loops_gone());
        EXPECT_TRUE(mediactl_ran());
        ::unlink("/tmp/isoplatform-commands.log");
    }
}

TEST_F(RealTools, FailedMountsAreReportedAndLeaveNothing) {
    const std::string good = sandbox::make_ext4_image("/tmp/good.ext4", {{"f", "x"}});
    sandbox::write_file("/tmp/zeros.img", std::string(64 * 1024, '\0'));
    sandbox::write_file("/tmp/empty.img", "");
    sandbox::write_file("/mnt/isoMount/file", "not a directory");
    mount_test::make_dirs("/mnt/isoMount/x");
    struct Row {
        const char *name;
        std::string image, dir;
        int code;
        std::string why;  // the mount tool's own words, which the last error must carry
    } rows[] = {
        // The platform's tools print none of the known texts for these: the kernel's table decides.
        {"no filesystem in the image", "/tmp/zeros.img", "/mnt/isoMount/x", -2,
         "failed: wrong fs type, bad option, bad superblock on /dev/loop"},
        {"zero-length image", "/tmp/empty.img", "/mnt/isoMount/x", -2, "failed: can't read superblock on /dev/loop"},
        {"image missing", "/tmp/nosuch.img", "/mnt/isoMount/x", -2,
         "failed: failed to setup loop device for /tmp/nosuch.img."},
        {"mount point missing", good, "/mnt/isoMount/nosuch", -2, "failed: mount point does not exist."},
        {"mount point is a file", good, "/mnt/isoMount/file", -3, "failed: mount point is not a directory."},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(isoMount__mountAction(r.image.c_str(), r.dir.c_str()), r.code);
        const std::string error = isoMount_last_error();
        EXPECT_EQ(error.rfind("mounting '" + r.image + "' on '" + r.dir + "' " + r.why, 0), 0u) << error;
        EXPECT_EQ(error.find("dmesg"), std::string::npos) << error;
        EXPECT_FALSE(sandbox::is_mounted(r.dir));
        EXPECT_TRUE(loops_gone());
    }
}

TEST_F(RealTools, MountsOnAnOccupiedDirectoryCountOnlyWhenNew) {
    const std::string a = sandbox::make_ext4_image("/tmp/a.ext4", {{"a", "1"}});
    const std::string b = sandbox::make_squashfs_image("/tmp/b.sqfs", {{"b", "2"}});
    const std::string dir = "/mnt/isoMount/x";
    mount_test::make_dirs(dir);
    ASSERT_EQ(isoMount__mountAction(a.c_str(), dir.c_str()), 0);
    // The same image again: "already mounted", nothing new appears.
    EXPECT_EQ(isoMount__mountAction(a.c_str(), dir.c_str()), -2);
    EXPECT_EQ(sandbox::mount_count(dir), 1);
    // Another image is mounted on top, hiding the first.
    EXPECT_EQ(isoMount__mountAction(b.c_str(), dir.c_str()), 0);
    EXPECT_EQ(sandbox::mount_count(dir), 2);
    EXPECT_EQ(sandbox::read_file(dir + "/b"), "2");
}

TEST_F(RealTools, BusyUnmountKeepsTheShare) {
    const std::string image = sandbox::make_ext4_image("/tmp/a.ext4", {{"sub/f", "x"}});
    const std::string dir = "/mnt/isoMount/x";
    mount_test::make_dirs(dir);
    ASSERT_EQ(isoMount__mountAction(image.c_str(), dir.c_str()), 0);
    // A filesystem mounted inside the share keeps "umount -f" busy ("target is busy.").
    mount_test::mount_tmpfs(dir + "/sub");
    EXPECT_EQ(isoMount__umountAction(dir.c_str()), -4);
    EXPECT_TRUE(sandbox::is_mounted(dir));
    EXPECT_TRUE(sandbox::exists(dir));
    EXPECT_FALSE(mediactl_ran());
}

TEST_F(RealTools, UnmountKillsTheShareUsers) {
    // A user that fuser killed takes a moment to let go: the force unmount's pauses are real here.
    isomount::mount::set_sleep_for_tests(nullptr);
    const std::string image = sandbox::make_ext4_image("/tmp/a.ext4", {{"f", "x"}});
    const std::string dir = "/mnt/isoMount/in use";
    mount_test::make_dirs(dir);
    ASSERT_EQ(isoMount__mountAction(image.c_str(), dir.c_str()), 0);
    const pid_t user = fork();
    if (user == 0) {
        if (chdir(dir.c_str()) != 0) _exit(2);
        for (;;) pause();
    }
    ASSERT_GT(user, 0);
    // Wait until the child really sits in the share.
    const std::string cwd_link = "/proc/" + std::to_string(user) + "/cwd";
    for (int i = 0; i < 100; ++i) {
        char buf[256] = {};
        if (readlink(cwd_link.c_str(), buf, sizeof buf - 1) > 0 && std::string(buf) == dir) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(isoMount__umountAction(dir.c_str()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(user, &status, 0), user);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_FALSE(sandbox::is_mounted(dir));
    EXPECT_FALSE(sandbox::exists(dir));
    EXPECT_TRUE(loops_gone());
}

TEST_F(RealTools, UnmountOfWhatIsNotMountedRunsNothing) {
    mount_test::make_dirs("/mnt/isoMount/plain");
    sandbox::write_file("/mnt/isoMount/plain/keep", "x");
    EXPECT_EQ(isoMount__umountAction("/mnt/isoMount/plain"), -1);
    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/plain/keep"), "x");
    EXPECT_FALSE(mediactl_ran());
}

TEST_F(RealTools, LazyUnmountTakesTheShareDown) {
    const std::string image = sandbox::make_squashfs_image("/tmp/a.sqfs", {{"f", "x"}});
    const std::string dir = "/mnt/isoMount/lazy one";
    mount_test::make_dirs(dir);
    ASSERT_EQ(isoMount__mountAction(image.c_str(), dir.c_str()), 0);
    sandbox::StdoutCapture cap;
    EXPECT_EQ(isoMount__reUmountAction(dir.c_str()), 0);
    const std::string out = cap.finish();
    EXPECT_FALSE(sandbox::is_mounted(dir));
    EXPECT_TRUE(loops_gone());
    EXPECT_EQ(out.rfind("cmd -> umount -l -f ", 0), 0u) << out;
    EXPECT_TRUE(sandbox::exists(dir));  // the lazy unmount removes nothing
}

TEST_F(RealTools, LazyUnmountTakesDownItsOwnShareOfAnImageMountedTwice) {
    // The listing names both mounts by the one image file; only the directory asked for goes.
    const std::string image = sandbox::make_squashfs_image("/tmp/twice.sqfs", {{"f", "x"}});
    const std::string first = "/mnt/isoMount/first", second = "/mnt/isoMount/second";
    mount_test::make_dirs(first);
    mount_test::make_dirs(second);
    ASSERT_EQ(isoMount__mountAction(image.c_str(), first.c_str()), 0);
    ASSERT_EQ(isoMount__mountAction(image.c_str(), second.c_str()), 0);
    sandbox::StdoutCapture cap;
    EXPECT_EQ(isoMount__reUmountAction(first.c_str()), 0);
    cap.finish();
    EXPECT_FALSE(sandbox::is_mounted(first));
    EXPECT_TRUE(sandbox::is_mounted(second));
    EXPECT_EQ(sandbox::read_file(second + "/f"), "x");
}

TEST_F(RealTools, LazyUnmountOfALoopDeviceMountedTwiceTakesDownOnlyTheDirectoryAsked) {
    // The listing names both mounts by the one loop device ("/dev/loopN on DIR type ..."): given
    // the device, umount would take down whichever mount it finds first.
    const std::string image = sandbox::make_squashfs_image("/tmp/twice.sqfs", {{"f", "x"}});
    std::string loop;
    ASSERT_EQ(sandbox::run("losetup -f --show " + image, &loop), 0);
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    ASSERT_EQ(loop.rfind("/dev/loop", 0), 0u) << loop;
    const std::string dirs[] = {"/mnt/isoMount/first", "/mnt/isoMount/second"};
    for (const std::string &dir : dirs) mount_test::make_dirs(dir);
    // Each of the two directories in turn is the one asked for.
    for (int asked = 0; asked < 2; ++asked) {
        SCOPED_TRACE(dirs[asked]);
        const std::string &other = dirs[1 - asked];
        for (const std::string &dir : dirs) {
            if (!sandbox::is_mounted(dir)) {
                ASSERT_EQ(sandbox::run("mount -o ro " + loop + " " + dir), 0) << dir;
            }
        }
        sandbox::StdoutCapture cap;
        EXPECT_EQ(isoMount__reUmountAction(dirs[asked].c_str()), 0);
        const std::string out = cap.finish();
        EXPECT_FALSE(sandbox::is_mounted(dirs[asked]));
        EXPECT_TRUE(sandbox::is_mounted(other));
        EXPECT_EQ(sandbox::read_file(other + "/f"), "x");
        EXPECT_EQ(out.rfind("cmd -> umount -l -f " + dirs[asked] + " \n", 0), 0u) << out;
    }
}

}  // namespace
