// Helpers of the file-copy tests: small file fixtures, file status, and running a piece of code
// in a forked child (optionally as an unprivileged user, since root passes every permission
// check) that reports back through its exit status.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include "sandbox.hpp"

namespace copytest {

inline constexpr uid_t kNobody = 65534;

inline struct stat status_of(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) ADD_FAILURE() << "lstat " << path << ": " << std::strerror(errno);
    return st;
}

inline unsigned mode_of(const std::string &path) { return status_of(path).st_mode & 07777; }

inline std::string bytes(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// Runs `fn` in a forked child (as uid/gid 65534 without supplementary groups when `unprivileged`)
// and returns what it returned, as a signed byte; -1000 when the child did not exit normally,
// -1001 when dropping privileges failed. The child flushes standard output before it ends, so a
// StdoutCapture of the parent sees its lines.
inline int in_child(const std::function<int()> &fn, bool unprivileged = false) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1000;
    if (pid == 0) {
        if (unprivileged && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(static_cast<unsigned char>(-101));
        int rc = fn();
        std::fflush(nullptr);
        ::_exit(static_cast<unsigned char>(rc));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) return -1000;
    int rc = static_cast<signed char>(WEXITSTATUS(status));
    return rc == -101 ? -1001 : rc;
}

// Sets a signal handler for the lifetime of the object and puts the old one back afterwards.
class SignalAction {
  public:
    SignalAction(int sig, void (*handler)(int), int flags = 0) : sig_(sig) {
        struct sigaction sa {};
        sa.sa_handler = handler;
        sa.sa_flags = flags;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig_, &sa, &old_);
    }
    ~SignalAction() { ::sigaction(sig_, &old_, nullptr); }
    SignalAction(const SignalAction &) = delete;
    SignalAction &operator=(const SignalAction &) = delete;

  private:
    int sig_;
    struct sigaction old_ {};
};

// Every fixture of these tests lives below this directory.
inline constexpr const char *kDir = "/tmp/c";
inline std::string at(const std::string &name) { return std::string(kDir) + "/" + name; }

class CopyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox::reset();
        ::umask(022);
        ASSERT_EQ(::mkdir(kDir, 0755), 0);
    }
};

}  // namespace copytest
