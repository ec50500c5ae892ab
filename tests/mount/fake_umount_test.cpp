// isoMount__umountAction against fake fuser/umount/mediactl. The share's filesystem is a real
// tmpfs, so the kernel's table can confirm what the fake umount did (a fake that succeeds really
// unmounts it).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "isomount.h"
#include "mount/mount.hpp"
#include "mount_test_support.hpp"
#include "sandbox.hpp"

namespace {

using Calls = std::vector<std::vector<std::string>>;
using Names = std::vector<std::string>;

class FakeUmount : public mount_test::FakeToolsTest {
  protected:
    // Fakes for one run: umount prints `output` and really unmounts when asked; rm really removes.
    void fakes(const std::string &output, bool really_unmounts) {
        tools().clear_log();
        sandbox::write_file("/tmp/umount.out", output);
        std::string body = "cat /tmp/umount.out\n";
        if (really_unmounts) body += "/usr/bin/umount \"$2\" || exit 99\n";
        tools().add_script("umount", body);
        tools().add("fuser");
        tools().add("mediactl");
        tools().add_script("rm", "exec /usr/bin/rm \"$@\"");
    }
};

TEST_F(FakeUmount, TextsAndTheKernelTableDecide) {
    const std::string dir = "/mnt/isoMount/x";
    const Names full{"fuser", "umount", "rm", "mediactl"}, stopped{"fuser", "umount"};
    // Still mounted without a failure text: "umount -f" is tried again, then given up as busy.
    Names retried{"fuser"};
    for (int i = 0; i < isomount::mount::kUmountAttempts; ++i) retried.push_back("umount");
    struct Row {
        const char *name;
        std::string output;
        bool really_unmounts;
        int code;
        Names ran;
    } rows[] = {
        {"silent and unmounted", "", true, 0, full},
        {"other text and unmounted", "umount: /mnt/isoMount/x: some warning\n", true, 0, full},
        {"invalid block device", "umount: /mnt/isoMount/x: invalid block device\n", false, -1, stopped},
        {"device is busy", "umount: /mnt/isoMount/x: device is busy\n", false, -4, stopped},
        {"both texts on one line", "invalid block device; device is busy\n", false, -1, stopped},
        {"first deciding line wins", "device is busy\ninvalid block device\n", false, -4, stopped},
        {"busy text although unmounted", "device is busy", true, -4, stopped},
        {"the platform's busy text", "umount: /mnt/isoMount/x: target is busy.\n", false, -4, retried},
        {"silent but still mounted", "", false, -4, retried},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        sandbox::cleanup_mounts();
        mount_test::mount_tmpfs(dir);
        fakes(r.output, r.really_unmounts);
        mount_test::g_pauses = 0;
        EXPECT_EQ(isoMount__umountAction(dir.c_str()), r.code);
        EXPECT_EQ(tools().names(), r.ran);
        // A pause of a fifth of a second before every further try, none after the last.
        const auto tries = std::count(r.ran.begin(), r.ran.end(), "umount");
        EXPECT_EQ(mount_test::g_pauses, static_cast<int>(tries) - 1);
        EXPECT_EQ(mount_test::g_sleeps, 0);
        EXPECT_EQ(tools().calls("fuser"), (Calls{{"-vmk", dir}}));
        for (const auto &call : tools().calls("umount")) EXPECT_EQ(call, (std::vector<std::string>{"-f", dir}));
        if (r.code == 0) {
            EXPECT_EQ(tools().calls("rm"), (Calls{{"-rf", dir}}));
            EXPECT_EQ(tools().calls("mediactl"), (Calls{{"-c"}}));
            EXPECT_FALSE(sandbox::exists(dir));
        } else {
            EXPECT_TRUE(sandbox::exists(dir));
        }
    }
}

TEST_F(FakeUmount, UserStillLettingGoIsWaitedFor) {
    // The first "umount -f" meets a share that a killed user still holds; the next one succeeds.
    const std::string dir = "/mnt/isoMount/x";
    mount_test::mount_tmpfs(dir);
    fakes("", true);
    tools().add_script("umount",
                       "if [ ! -e /tmp/umount.tried ]; then : > /tmp/umount.tried;"
                       " echo 'umount: /mnt/isoMount/x: target is busy.'; exit 32; fi\n"
                       "/usr/bin/umount \"$2\" || exit 99\n");
    EXPECT_EQ(isoMount__umountAction(dir.c_str()), 0);
    EXPECT_EQ(tools().names(), (Names{"fuser", "umount", "umount", "rm", "mediactl"}));
    EXPECT_FALSE(sandbox::is_mounted(dir));
    EXPECT_FALSE(sandbox::exists(dir));
}

TEST_F(FakeUmount, OddAndLongDirectories) {
    const std::string odd = "/mnt/isoMount/" + mount_test::every_byte_name();
    mount_test::mount_tmpfs(odd);
    fakes("", true);
    EXPECT_EQ(isoMount__umountAction(odd.c_str()), 0);
    EXPECT_EQ(tools().calls(), (Calls{{"fuser", "-vmk", odd}, {"umount", "-f", odd}, {"rm", "-rf", odd}, {"mediactl", "-c"}}));
    EXPECT_FALSE(sandbox::exists(odd));

    // Its command lines cannot be built in 2048 bytes: nothing runs, the share stays mounted.
    const std::string deep = mount_test::long_dir(4095);
    mount_test::mount_tmpfs(deep);
    fakes("", true);
    EXPECT_EQ(isoMount__umountAction(deep.c_str()), -4);
    EXPECT_TRUE(tools().calls().empty());
    EXPECT_TRUE(sandbox::is_mounted(deep));
}

TEST_F(FakeUmount, DirectoriesThatAreNotMountedRunNothing) {
    mount_test::mount_tmpfs("/mnt/isoMount/x");
    mount_test::make_dirs("/mnt/isoMount/plain");
    fakes("", true);
    struct Row {
        const char *name;
        const char *mtab;  // nullptr: the link to the kernel's table
        const char *dir;
    } rows[] = {
        {"trailing slash the table does not have", nullptr, "/mnt/isoMount/x/"},
        {"not in the table", nullptr, "/mnt/isoMount/plain"},
        {"mounted but not in a regular /etc/mtab", "share-fs /mnt/isoMount/other tmpfs rw 0 0\n", "/mnt/isoMount/x"},
        // A stale entry: fuser on a plain directory would kill the whole root filesystem's users.
        {"listed in a stale /etc/mtab only", "share-fs /mnt/isoMount/plain tmpfs rw 0 0\n", "/mnt/isoMount/plain"},
        {"empty", nullptr, ""},
        {"none", nullptr, nullptr},
    };
    for (const Row &r : rows) {
        if (r.mtab)
            sandbox::set_mtab_file(r.mtab);
        else
            sandbox::set_mtab_link();
        EXPECT_EQ(isoMount__umountAction(r.dir), -1) << r.name;
    }
    EXPECT_TRUE(tools().calls().empty());
    EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/x"));
    EXPECT_TRUE(sandbox::exists("/mnt/isoMount/plain"));
}

TEST_F(FakeUmount, UnreadableMtabFallsBackToTheMountPointTest) {
    mount_test::mount_tmpfs("/mnt/isoMount/x");
    mount_test::make_dirs("/mnt/isoMount/plain");
    ASSERT_EQ(::unlink("/etc/mtab"), 0);
    ASSERT_EQ(::symlink("/nonexistent/mtab", "/etc/mtab"), 0);
    fakes("", true);
    EXPECT_EQ(isoMount__umountAction("/mnt/isoMount/plain"), -1);
    EXPECT_TRUE(tools().calls().empty());
    EXPECT_EQ(isoMount__umountAction("/mnt/isoMount/x"), 0);
    EXPECT_EQ(tools().names(), (Names{"fuser", "umount", "rm", "mediactl"}));
    EXPECT_FALSE(sandbox::exists("/mnt/isoMount/x"));
}

TEST_F(FakeUmount, UmountThatCannotBeStartedLeavesAMountedShare) {
    mount_test::mount_tmpfs("/mnt/isoMount/x");
    fakes("", true);
    testing::internal::CaptureStderr();
    int code;
    {
        // One free descriptor: the mount tables can still be read, a pipe cannot be made.
        mount_test::DescriptorLimit limit;
        code = isoMount__umountAction("/mnt/isoMount/x");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, -4);
    EXPECT_NE(err.find("popen: "), std::string::npos) << err;
    EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/x"));
    EXPECT_TRUE(tools().calls("umount").empty());
    EXPECT_TRUE(tools().calls("mediactl").empty());
}

}  // namespace
