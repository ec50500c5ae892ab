// isoshare delete of a share that processes use: refused and named by default, ended with --force.
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool_support.hpp"

namespace tooltest {
namespace {

using BusyTest = ToolTest;

// A process (as user id `uid`) that uses the share the way `how` says, until it is ended.
class ShareUser {
  public:
    enum How { kOpenFile, kWorkingDirectory };
    ShareUser(How how, unsigned uid) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string dir = "/mnt/isoMount/disc";
            if (how == kOpenFile) {
                const int fd = ::open((dir + "/" + kImageFile).c_str(), O_RDONLY);
                if (fd < 0 || ::dup2(fd, 0) < 0) ::_exit(120);
            } else if (::chdir(dir.c_str()) != 0) {
                ::_exit(121);
            }
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(122);
            ::execl("/bin/sleep", "sleep", "600", static_cast<char *>(nullptr));
            ::_exit(123);
        }
        // Until it has become "sleep 600", the process is the test's own copy.
        for (int i = 0; i < 500 && sandbox::read_file("/proc/" + std::to_string(pid_) + "/comm") != "sleep\n"; ++i)
            ::usleep(10000);
    }
    ~ShareUser() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    int pid() const { return pid_; }
    // True while it runs; false once it has ended (then it is reaped, and whether SIGKILL ended it
    // is kept).
    bool alive() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
        killed_ = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        pid_ = -1;
        return false;
    }
    bool killed() const { return killed_; }

  private:
    pid_t pid_ = -1;
    bool killed_ = false;
};

TEST_F(BusyTest, ABusyShareIsDeletedOnlyWithForceWhichEndsItsUsers) {
    struct Case {
        const char *what;
        ShareUser::How how;
    } cases[] = {{"a file open", ShareUser::kOpenFile}, {"its working directory", ShareUser::kWorkingDirectory}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        add("disc");
        ::unlink("/tmp/isoplatform-commands.log");  // the add's own service commands
        ShareUser user(c.how, 1000);
        ASSERT_TRUE(user.alive());
        const int pid = user.pid();

        ToolResult refused = isoshare({"delete", "disc"});
        EXPECT_EQ(refused.status, 1) << refused;
        EXPECT_EQ(refused.out, "") << refused;
        EXPECT_NE(refused.err.find("  PID " + std::to_string(pid) + "  user alice  sleep 600\n"), std::string::npos)
            << refused;
        EXPECT_NE(refused.err.find("isoshare delete --force 'disc'\n"), std::string::npos) << refused;
        EXPECT_TRUE(user.alive());
        EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/disc"));
        EXPECT_EQ(shares().size(), 1u);
        EXPECT_EQ(sandbox::service_log(), std::vector<std::string>{}) << "a service command ran";

        ToolResult forced = isoshare({"delete", "disc", "--force"});
        EXPECT_EQ(forced.status, 0) << forced;
        EXPECT_EQ(forced.out, "deleted share 'disc' and unmounted '/mnt/isoMount/disc'; ended 1 of the 1 process "
                              "that used it\n")
            << forced;
        EXPECT_FALSE(user.alive());
        EXPECT_TRUE(user.killed());
        EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/disc"));
        EXPECT_TRUE(shares().empty());
    }
}

// A planted record that names the directory of share 'disc': its delete is refused because that
// mount is not its own, whoever uses it, and nobody is named as its user or ended, with or without
// --force.
TEST_F(BusyTest, ARecordNamingAnotherSharesDirectoryNamesNoUsersAndEndsNobody) {
    struct Case {
        const char *what;
        const char *image;  // made on volume 2 when not empty
    } cases[] = {{"its own image", "/mnt/HD/HD_b2/iso/evil.img"}, {"an image that is missing", ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        add("disc");
        ASSERT_EQ(sandbox::run("mkdir -p /mnt/HD/HD_b2/.systemfile /mnt/HD/HD_b2/iso"), 0);
        if (c.image[0] != '\0') {
            ASSERT_EQ(sandbox::run("cp " + std::string(kImage) + " " + c.image), 0);
        }
        sandbox::write_file("/mnt/HD/HD_b2/.systemfile/.iso_mount_merge.xml",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <iso_mount>\n    <count>1</count>\n"
                            "    <item>\n      <name>evil</name>\n      <comment/>\n"
                            "      <path>/mnt/HD/HD_b2/iso/evil.img</path>\n"
                            "      <mount_path>/mnt/isoMount/disc</mount_path>\n      <read_list/>\n"
                            "      <invalid_users/>\n      <media_flag>0</media_flag>\n"
                            "      <remote_access>0</remote_access>\n      <share_access_locked>0</share_access_locked>\n"
                            "      <target_path>0</target_path>\n      <available>yes</available>\n    </item>\n"
                            "  </iso_mount>\n</config>\n");
        ShareUser user(ShareUser::kWorkingDirectory, 1000);
        ASSERT_TRUE(user.alive());
        for (const bool force : {false, true}) {
            std::vector<std::string> args = {"delete", "evil"};
            if (force) args.push_back("--force");
            ToolResult r = isoshare(args);
            EXPECT_EQ(r.status, 1) << r;
            EXPECT_NE(r.err.find("belongs to share 'disc'"), std::string::npos) << r;
            EXPECT_EQ(r.err.find("in use"), std::string::npos) << r;
            EXPECT_TRUE(user.alive());
            EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/disc"));
            EXPECT_EQ(shares().size(), 2u);
        }
    }
}

// A share nobody uses goes without --force, and --force on it ends nothing.
TEST_F(BusyTest, AnUnusedShareGoesWithOrWithoutForce) {
    for (const std::vector<std::string> &args : {std::vector<std::string>{"delete", "disc"},
                                                 std::vector<std::string>{"delete", "--force", "disc"}}) {
        SCOPED_TRACE(args.size());
        add("disc");
        ToolResult r = isoshare(args);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, "deleted share 'disc' and unmounted '/mnt/isoMount/disc'\n") << r;
        EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/disc"));
        EXPECT_TRUE(shares().empty());
    }
}

}  // namespace
}  // namespace tooltest
