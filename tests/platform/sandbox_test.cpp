// The sandbox itself: fixtures land in the private copies, fake tools log their arguments intact,
// and real loop mounts are cleaned away.
#include <gtest/gtest.h>

#include <fstream>
#include <pwd.h>

#include "sandbox.hpp"

namespace {

// Checks the sandbox helpers against real system calls, shell commands and mounts, since other
// tests rely on what they report. Each test starts from a reset, sets up its own users, tools or
// images, and then compares what the system shows with what the helper says.
class SandboxTest : public ::testing::Test {
  protected:
    void SetUp() override { sandbox::reset(); }
};

TEST_F(SandboxTest, UsersComeFromTheFixtureOnly) {
    sandbox::set_users({{"alice", 1000}, {"bob", 1001}});
    EXPECT_NE(getpwnam("alice"), nullptr);
    EXPECT_EQ(getpwnam("root"), nullptr);  // no NSS module invents accounts
    // The reset also drops the fixture's user list, so root can be looked up again.
    sandbox::reset();
    EXPECT_NE(getpwnam("root"), nullptr);
}

TEST_F(SandboxTest, FakeToolKeepsEveryArgumentWhole) {
    sandbox::FakeTools tools;
    tools.add("mount", "mount: something\n", 32);
    std::string out;
    // The shell strips the quotes, leaving seven arguments. The empty one, the one with a line
    // break and the trailing -n are easily lost or split by a simple log.
    EXPECT_EQ(sandbox::run("mount -o loop 'a b' '' \"x'y\" 'line1\nline2' '-n'", &out), 32);
    EXPECT_EQ(out, "mount: something\n");
    auto calls = tools.calls("mount");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-o", "loop", "a b", "", "x'y", "line1\nline2", "-n"}));
}

TEST_F(SandboxTest, RealLoopMountIsCleanedAway) {
    sandbox::make_ext4_image("/tmp/img.ext4", {{"hello.txt", "hello\n"}});
    ASSERT_EQ(sandbox::run("mkdir -p /mnt/x && mount -o loop /tmp/img.ext4 /mnt/x"), 0);
    EXPECT_TRUE(sandbox::is_mounted("/mnt/x"));
    EXPECT_EQ(sandbox::read_file("/mnt/x/hello.txt"), "hello\n");
    EXPECT_EQ(sandbox::sandbox_loop_devices().size(), 1u);
    sandbox::cleanup_mounts();
    EXPECT_FALSE(sandbox::is_mounted("/mnt/x"));
    EXPECT_TRUE(sandbox::sandbox_loop_devices_left().empty());
}

TEST_F(SandboxTest, SquashfsImageMounts) {
    sandbox::make_squashfs_image("/tmp/img.sqfs", {{"d/f.txt", "x"}});
    // The kernel writes a blank in a mount point as \040 in its mount table, so this path needs
    // more than a plain text match there.
    ASSERT_EQ(sandbox::run("mkdir -p '/mnt/a b' && mount -o loop /tmp/img.sqfs '/mnt/a b'"), 0);
    EXPECT_TRUE(sandbox::is_mounted("/mnt/a b"));
    EXPECT_EQ(sandbox::read_file("/mnt/a b/d/f.txt"), "x");
}

TEST_F(SandboxTest, CapturesStandardOutput) {
    sandbox::StdoutCapture cap;
    std::printf("one\n");
    // Without the flush, "one" could still sit in this process's buffer when the child writes
    // "two", and the order would flip.
    std::fflush(stdout);
    sandbox::run("echo two");
    EXPECT_EQ(cap.finish(), "one\ntwo\n");
}

}  // namespace
