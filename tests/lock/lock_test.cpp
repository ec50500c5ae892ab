// The operation lock: one holder across processes, nested holders in one thread, a bounded wait,
// and a lock directory that nobody but root can have prepared.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "isomount.h"
#include "lock/lock.hpp"
#include "sandbox.hpp"

namespace {

using isomount::OperationLock;

// A child process that takes the lock and holds it until told to let go.
class OtherHolder {
  public:
    OtherHolder() {
        if (::pipe(up_) != 0 || ::pipe(down_) != 0) ADD_FAILURE() << "pipe";
        pid_ = ::fork();
        if (pid_ == 0) {
            OperationLock lock;
            char c = lock.acquired() ? 'y' : 'n';
            if (::write(up_[1], &c, 1) != 1) ::_exit(2);
            if (::read(down_[0], &c, 1) < 0) ::_exit(3);
            ::_exit(0);
        }
        char c = 0;
        held_ = ::read(up_[0], &c, 1) == 1 && c == 'y';
    }
    ~OtherHolder() { release(); }
    bool held() const { return held_; }
    pid_t pid() const { return pid_; }
    void release() {
        if (pid_ <= 0) return;
        char c = 'x';
        if (::write(down_[1], &c, 1) != 1) ADD_FAILURE() << "write";
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        for (int fd : {up_[0], up_[1], down_[0], down_[1]}) ::close(fd);
    }

  private:
    int up_[2] = {-1, -1}, down_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool held_ = false;
};

// This process's command line as the lock names a holder's: a forked holder shares it.
// The command line of process `pid` as the kernel shows it to others (under user emulation that is
// the emulator's, which /proc/self would hide), blanks between the words.
std::string command_of(pid_t pid) {
    std::string text = sandbox::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char &c : text)
        if (c == '\0') c = ' ';
    return text.substr(0, 255);
}

// Whether another process could take the lock right now (with a short wait).
bool free_for_others() {
    OtherHolder other;
    return other.held();
}

class LockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox::reset();
        isomount::lock::set_wait_limit_ms(300);
    }
    void TearDown() override { isomount::lock::set_wait_limit_ms(0); }
};

TEST_F(LockTest, OneHolderAcrossProcessesAndNestedHoldersInOneThread) {
    {
        OperationLock outer;
        ASSERT_TRUE(outer.acquired());
        {
            // A nested operation of the same thread gets it at once instead of waiting for itself.
            const auto start = std::chrono::steady_clock::now();
            OperationLock inner;
            EXPECT_TRUE(inner.acquired());
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
        }
        // Still held by the outer holder after the inner one went.
        EXPECT_FALSE(free_for_others());
    }
    EXPECT_TRUE(free_for_others());

    // The lock directory is root's alone; the file in it is not readable by others either.
    struct stat dir {}, file {};
    ASSERT_EQ(::lstat("/run/isomount", &dir), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    EXPECT_EQ(dir.st_uid, 0u);
    ASSERT_EQ(::lstat("/run/isomount/operation.lock", &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
}

TEST_F(LockTest, TheWaitIsBoundedAndTheLockIsTakenOnceReleased) {
    OtherHolder other;
    ASSERT_TRUE(other.held());
    const auto start = std::chrono::steady_clock::now();
    {
        OperationLock lock;
        EXPECT_FALSE(lock.acquired());
        EXPECT_FALSE(static_cast<bool>(lock));
        // The holder is named, so that an admin can tell what to wait for or end.
        EXPECT_EQ(std::string(lock.why()), "another operation still holds the operation lock after a wait of 300 ms "
                                           "(process " + std::to_string(other.pid()) + ": " + command_of(other.pid()) + ")");
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(290));  // the limit, at millisecond steps
    EXPECT_LT(waited, std::chrono::seconds(30));  // bounded, not a timing

    other.release();
    OperationLock lock;
    EXPECT_TRUE(lock.acquired());
}

// Each refusal names its cause and the path it is about, so an admin knows what to fix.
TEST_F(LockTest, ALockDirectoryOrFileThatOthersCouldHaveMadeIsRefusedWithItsCause) {
    const struct {
        const char *what;
        std::function<void()> prepare;
        const char *why;
    } cases[] = {
        {"link to a directory", [] {
             sandbox::run("mkdir -m 700 /tmp/elsewhere && ln -s /tmp/elsewhere /run/isomount");
         }, "the lock directory /run/isomount is a symbolic link"},
        {"owned by nobody", [] { sandbox::run("mkdir -m 700 /run/isomount && chown 65534:65534 /run/isomount"); },
         "the lock directory /run/isomount is owned by user id 65534, not by root"},
        {"writable by everybody", [] { sandbox::run("mkdir -m 777 /run/isomount"); },
         "the lock directory /run/isomount may be written by others than root (mode 0777)"},
        {"writable by its group", [] { sandbox::run("mkdir -m 770 /run/isomount"); },
         "the lock directory /run/isomount may be written by others than root (mode 0770)"},
        {"a file", [] { sandbox::run("touch /run/isomount"); }, "the lock directory /run/isomount is not a directory"},
        {"lock file is a link", [] {
             sandbox::run("mkdir -m 700 /run/isomount && ln -s /tmp/target /run/isomount/operation.lock");
         }, "the lock file /run/isomount/operation.lock is a symbolic link"},
        {"lock file is a FIFO", [] { sandbox::run("mkdir -m 700 /run/isomount && mkfifo /run/isomount/operation.lock"); },
         "the lock file /run/isomount/operation.lock is not a regular file"},
        {"read-only directory without the lock file", [] {
             sandbox::run("mkdir -m 700 /run/isomount && mount -t tmpfs -o ro,mode=700 ro /run/isomount");
         }, "the lock file /run/isomount/operation.lock cannot be opened: Read-only file system"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::run("umount /run/isomount 2>/dev/null");
        sandbox::reset();
        c.prepare();
        {
            OperationLock lock;
            EXPECT_FALSE(lock.acquired());
            EXPECT_STREQ(lock.why(), c.why);
        }
        EXPECT_FALSE(sandbox::exists("/tmp/target"));
        EXPECT_FALSE(sandbox::exists("/tmp/elsewhere/operation.lock"));
    }
    sandbox::run("umount /run/isomount 2>/dev/null");
}

// A user other than root is told that, whether or not root made the lock directory before.
TEST_F(LockTest, AUserOtherThanRootIsToldToBeRoot) {
    for (const bool made : {false, true}) {
        SCOPED_TRACE(made ? "the directory exists" : "no directory yet");
        sandbox::reset();
        if (made) {
            OperationLock root_first;
            ASSERT_TRUE(root_first.acquired());
        }
        int up[2];
        ASSERT_EQ(::pipe(up), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::setresgid(1001, 1001, 1001) != 0 || ::setresuid(1001, 1001, 1001) != 0) ::_exit(2);
            OperationLock lock;
            const std::string why = lock.acquired() ? std::string("acquired") : lock.why();
            if (::write(up[1], why.data(), why.size()) < 0) ::_exit(3);
            ::_exit(0);
        }
        ::close(up[1]);
        std::string why;
        char buf[512];
        for (ssize_t r; (r = ::read(up[0], buf, sizeof buf)) > 0;) why.append(buf, static_cast<size_t>(r));
        ::close(up[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(why.rfind("must be run as root (/run/isomount cannot be ", 0), 0u) << why;
    }
}

struct Told {
    int calls = 0;
    std::int32_t pid = 0, wait = 0;
    std::string command;
    static void note(std::int32_t pid, const char *command, std::int32_t wait, void *context) {
        auto *t = static_cast<Told *>(context);
        ++t->calls;
        t->pid = pid;
        t->wait = wait;
        t->command = command;
    }
};

// A program learns who holds the lock: by asking, and once from an operation that starts to wait.
TEST_F(LockTest, TheHolderIsToldOnceBeforeTheWaitAndNotWithoutOne) {
    char command[256];
    EXPECT_EQ(isomount::lock::holder(command, sizeof command), 0);  // no lock file yet: nobody
    Told told;
    isomount::lock::set_wait_notice(Told::note, &told);
    isomount::lock::set_wait_limit_ms(2000);
    {
        OtherHolder other;
        ASSERT_TRUE(other.held());
        EXPECT_EQ(isomount::lock::holder(command, sizeof command), other.pid());
        const std::string holder_command = command_of(other.pid());
        EXPECT_EQ(std::string(command), holder_command);
        {
            // Released while the operation waits: it gets the lock, having been told once.
            const pid_t holder_pid = other.pid();
            std::thread later([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                other.release();
            });
            OperationLock lock;
            later.join();
            EXPECT_TRUE(lock.acquired());
            EXPECT_EQ(told.calls, 1);
            EXPECT_EQ(told.pid, holder_pid);
            EXPECT_EQ(told.command, holder_command);
            EXPECT_EQ(told.wait, 2);
            EXPECT_EQ(isomount::lock::holder(command, sizeof command), ::getpid());
        }
        EXPECT_EQ(isomount::lock::holder(command, sizeof command), 0);
    }
    // No wait: refused at once, without a notice, and the holder is named all the same.
    OtherHolder other;
    ASSERT_TRUE(other.held());
    told = {};
    isomount::lock::set_wait_ms(0);
    const auto start = std::chrono::steady_clock::now();
    {
        OperationLock lock;
        EXPECT_FALSE(lock.acquired());
        EXPECT_EQ(std::string(lock.why()), "another operation holds the operation lock (process " +
                                               std::to_string(other.pid()) + ": " + command_of(other.pid()) + ")");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // bounded, not a timing
    EXPECT_EQ(told.calls, 0);
    isomount::lock::set_wait_notice(nullptr, nullptr);
}

// The exported wait in seconds reaches the lock as milliseconds: 0 is no wait, a negative value
// the default, and the longest wait is what a 32-bit long of milliseconds holds.
TEST_F(LockTest, TheExportedWaitIsSecondsWithNoneAndTheDefault) {
    const struct {
        std::int32_t seconds;
        long ms;
    } cases[] = {{5, 5000}, {0, 0}, {-1, isomount::lock::kDefaultWaitLimitMs},
                 {INT32_MAX, static_cast<long>(std::min<long long>(INT32_MAX * 1000LL, LONG_MAX / 1000 * 1000))}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        isoMount_set_lock_wait(c.seconds);
        EXPECT_EQ(isomount::lock::wait_limit_ms(), c.ms);
    }
}

}  // namespace
