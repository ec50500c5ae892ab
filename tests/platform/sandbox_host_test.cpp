// The sandbox's private PID namespace and the trees it keeps visible below /tmp.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "iso_images.hpp"
#include "sandbox.hpp"

namespace {

class SandboxHost : public ::testing::Test {
  protected:
    void SetUp() override { sandbox::reset(); }
};

// Loop devices whose backing file's name holds `mark`, seen from /sys (any namespace's).
int loops_named(const std::string &mark) {
    int n = 0;
    DIR *d = ::opendir("/sys/block");
    if (!d) return -1;
    while (dirent *e = ::readdir(d)) {
        std::ifstream in(std::string("/sys/block/") + e->d_name + "/loop/backing_file");
        std::string file;
        if (std::getline(in, file) && file.find(mark) != std::string::npos) ++n;
    }
    ::closedir(d);
    return n;
}

constexpr const char *kCrashChild = "SANDBOX_CRASH_CHILD";

TEST_F(SandboxHost, ATestProgramThatCrashesLeavesNoDaemonMountOrLoopDevice) {
    const std::string mark = "crash-disc-" + std::to_string(::getpid());
    if (const char *child = std::getenv(kCrashChild)) {
        // In the child program's own sandbox: a disc mounted (a daemon where FUSE serves it),
        // then a crash with nothing taken down.
        const std::string image = sandbox::make_disc_image("/tmp/" + std::string(child) + ".iso",
                                                           {.files = {{"f.txt", "x"}}, .links = {}});
        if (sandbox::run("mkdir -p /mnt/d && mount -o loop '" + image + "' /mnt/d") != 0) std::_Exit(3);
        std::abort();
    }
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string emulator = ISOMOUNT_TEST_EMULATOR;
    const std::string cmd = std::string(kCrashChild) + "=" + mark + (emulator.empty() ? "" : " '" + emulator + "'") +
                            " '" + self + "'" +
                            " --gtest_filter=SandboxHost.ATestProgramThatCrashesLeavesNoDaemonMountOrLoopDevice" +
                            " >/tmp/child.out 2>&1";
    const int rc = sandbox::run(cmd);
    ASSERT_NE(rc, 3) << "the child could not mount its disc:\n" << sandbox::read_file("/tmp/child.out");
    EXPECT_EQ(rc, 128 + SIGABRT) << sandbox::read_file("/tmp/child.out");
    // The child's namespaces are nested in ours: its processes would show in our /proc.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = sandbox::disc_daemon_count() == 0 && loops_named(mark) == 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << sandbox::disc_daemon_count() << " daemon(s), " << loops_named(mark) << " loop device(s) left";
}

TEST_F(SandboxHost, TheFirstProcessOfThePidNamespaceIsTheSandboxs) {
    // Our own PID namespace with its own /proc: PID 1 there is this program's first process, in
    // this mount namespace, not the machine's init; so fuser sees and kills only what the tests
    // started.
    for (const char *ns : {"mnt", "pid"}) {
        SCOPED_TRACE(ns);
        char self[256] = {}, first[256] = {};
        ASSERT_GT(::readlink((std::string("/proc/self/ns/") + ns).c_str(), self, sizeof self - 1), 0);
        ASSERT_GT(::readlink((std::string("/proc/1/ns/") + ns).c_str(), first, sizeof first - 1), 0);
        EXPECT_STREQ(first, self);
    }
}

TEST_F(SandboxHost, TheDiscHelperStandsInOnlyForFilesystemsTheKernelLacks) {
    const std::string filesystems = sandbox::read_file("/proc/filesystems");
    for (const std::string fs : {"iso9660", "udf"}) {
        SCOPED_TRACE(fs);
        const bool kernel_has = filesystems.find("\t" + fs + "\n") != std::string::npos;
        EXPECT_EQ(::access(("/sbin/mount." + fs).c_str(), X_OK) == 0, !kernel_has);
    }
}

TEST_F(SandboxHost, TheSourceTreeOutlivesResetsAndIsReadOnlyWhereTheSandboxHidesIt) {
    const std::string src = ISOMOUNT_SOURCE_DIR;
    const std::string helper = src + "/scripts/fuse-iso/mount.iso9660";
    sandbox::write_file("/tmp/scratch", "x");
    sandbox::write_file("/mnt/scratch", "x");
    sandbox::reset();
    EXPECT_FALSE(sandbox::exists("/tmp/scratch"));
    EXPECT_FALSE(sandbox::exists("/mnt/scratch"));
    EXPECT_TRUE(sandbox::exists(helper));
    // A checkout below /tmp or /mnt is bound back over the sandbox's tmpfs, read-only; elsewhere
    // the tree is the host's and is not written to here.
    if (src.rfind("/tmp/", 0) == 0 || src.rfind("/mnt/", 0) == 0) {
        errno = 0;
        EXPECT_LT(::open((src + "/.written-by-a-test").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), 0);
        EXPECT_EQ(errno, EROFS);
    }
}

}  // namespace
