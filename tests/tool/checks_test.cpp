// The exit statuses of the commands that check (status, restore): 0 in order, 3 not in order,
// 4 not checked; -q prints nothing and gives the same status. And the operation lock's wait as
// the admin chooses it, with the holder named.
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool_support.hpp"

namespace tooltest {
namespace {

using ChecksTest = ToolTest;

// Another process that holds the operation lock as "sleep SECONDS" until it ends or is ended.
class LockHolder {
  public:
    explicit LockHolder(const char *seconds) {
        ::mkdir("/run/isomount", 0700);
        int ready[2];
        if (::pipe(ready) != 0) ADD_FAILURE() << "pipe";
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open("/run/isomount/operation.lock", O_RDWR | O_CREAT, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(120);
            ::close(ready[0]);
            ::fcntl(ready[1], F_SETFD, FD_CLOEXEC);  // closed by the exec: the lock is held then
            ::execl("/bin/sleep", "sleep", seconds, static_cast<char *>(nullptr));
            ::_exit(121);
        }
        ::close(ready[1]);
        char c;
        while (::read(ready[0], &c, 1) > 0) {
        }
        ::close(ready[0]);
    }
    ~LockHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    int pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

TEST_F(ChecksTest, StatusAndRestoreTellNotInOrderFromNotCheckedAndQuietPrintsNothing) {
    struct Case {
        const char *what;
        std::function<void()> prepare;
        int status, restore;  // the exit status of each
        bool mounted_after;   // the share 'disc' after the restore
    } cases[] = {
        {"in order", [] {}, 0, 0, true},
        {"after a reboot", [] { sandbox::run("umount /mnt/isoMount/disc"); }, 3, 0, true},
        {"an image gone", [&] { sandbox::run("umount /mnt/isoMount/disc && rm " + std::string(kImage)); }, 3, 3,
         false},
        {"no volume table", [] { sandbox::run("umount /mnt/isoMount/disc && rm /etc/shared_name"); }, 4, 4, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        add("disc");
        c.prepare();
        for (const bool quiet : {true, false}) {
            std::vector<std::string> args = {"status"};
            if (quiet) args.push_back("-q");
            ToolResult r = isoshare(args);
            EXPECT_EQ(r.status, c.status) << r;
            if (quiet) {
                EXPECT_EQ(r.out, "") << r;
                EXPECT_EQ(r.err, "") << r;
            }
        }
        ToolResult r = isoshare({"restore", "--quiet"});
        EXPECT_EQ(r.status, c.restore) << r;
        EXPECT_EQ(r.out + r.err, "") << r;
        EXPECT_EQ(sandbox::is_mounted("/mnt/isoMount/disc"), c.mounted_after);
        EXPECT_EQ(isoshare({"status", "-q"}).status, c.mounted_after ? 0 : c.status == 4 ? 4 : 3);
    }
}

// What is published lies where only root may read it: a status of another user could not compare
// it (4), unless a share it could check is not in order (3).
TEST_F(ChecksTest, AStatusOfAnotherUserCannotCompareWhatIsPublished) {
    struct Case {
        const char *what;
        const char *prepare;
        int status;
    } cases[] = {
        {"in order", "true", 4},
        {"after a reboot", "umount /mnt/isoMount/disc", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        add("disc");
        ASSERT_EQ(sandbox::run("mkdir -p -m 0700 /run/isomount/smb && : >/run/isomount/smb/isoshares.conf && "
                               "chmod 0600 /run/isomount/smb/isoshares.conf"),
                  0);
        ASSERT_EQ(sandbox::run(c.prepare), 0);
        ToolResult r = isoshare_as(1000, {"status"});
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_NE(r.out.find("only root may compare them with the records"), std::string::npos) << r;
        EXPECT_EQ(isoshare_as(1000, {"status", "-q"}).status, c.status);
    }
}

// A restore that cannot have the lock checked nothing: 4, whatever the shares are.
TEST_F(ChecksTest, ARestoreWithoutTheLockIsNotChecked) {
    add("disc");
    ASSERT_EQ(sandbox::run("umount /mnt/isoMount/disc"), 0);
    LockHolder holder("600");
    ToolResult r = isoshare({"restore", "--no-wait"});
    EXPECT_EQ(r.status, 4) << r;
    EXPECT_NE(r.err.find("(process " + std::to_string(holder.pid()) + ": sleep 600)"), std::string::npos) << r;
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/disc"));
    EXPECT_EQ(isoshare({"restore", "-q", "--no-wait"}).status, 4);
}

// The wait for another operation's lock: said once with the holder, bounded as asked, or none.
TEST_F(ChecksTest, TheLockWaitIsSaidWithItsHolderAndBoundedAsAsked) {
    add("disc", {"--comment", "before"});
    const std::string waiting = "isoshare modify: waiting up to ";
    struct Case {
        const char *what;
        const char *holds;  // how long the holder sleeps
        std::vector<std::string> options;
        int status;
        bool said_waiting;
        std::string comment;  // afterwards
    } cases[] = {
        {"a short wait that ends first", "600", {"--wait", "1"}, 1, true, "before"},
        {"no wait", "600", {"--no-wait"}, 1, false, "before"},
        {"a wait the holder ends within", "1", {"--wait", "60"}, 0, true, "after"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LockHolder holder(c.holds);
        std::vector<std::string> args = {"modify", "disc", "--comment", "after"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolResult r = isoshare(args);
        EXPECT_EQ(r.status, c.status) << r;
        const std::string who = "process " + std::to_string(holder.pid()) + " (sleep " + c.holds + ")";
        const std::size_t at = r.err.find(waiting);
        EXPECT_EQ(at != std::string::npos, c.said_waiting) << r;
        if (c.said_waiting) {
            EXPECT_NE(r.err.find("for the operation lock, which " + who + " holds"), std::string::npos) << r;
            EXPECT_EQ(r.err.find(waiting, at + 1), std::string::npos) << "said more than once" << r;
        }
        // A refusal names the holder too.
        if (c.status != 0) {
            EXPECT_NE(r.err.find("(process " + std::to_string(holder.pid()) + ": sleep 600)"), std::string::npos) << r;
        }
        EXPECT_EQ(share("disc")["comment"], c.comment);
    }
    // Without a holder nothing is said.
    ToolResult r = isoshare({"modify", "disc", "--comment", "free", "--no-wait"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_EQ(isoshare({"modify", "disc", "--wait", "-1"}).status, 2);
    EXPECT_EQ(isoshare({"modify", "disc", "--wait", "1", "--no-wait"}).status, 2);
}

}  // namespace
}  // namespace tooltest
