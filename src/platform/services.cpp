// Starting commands: posix_spawn with an argument vector, waited for directly or read through a
// pipe; the shell only for the exported helpers that promise one. Every command gets a time limit
// (the platform setting command_time_limit): the library holds the operation lock while most of
// them run, and one command that never ends would stop every other operation on the device.
#include "platform/services.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/debug.hpp"
#include "common/last_error.hpp"
#include "platform/platform.hpp"

extern char **environ;

namespace isomount {

namespace {

// What the shell reports, with exit status 127, for a command it cannot start: the program is
// missing, or it is there but cannot be executed. Callers tell that apart from a failure to start
// anything at all (no process, no memory), which has no status.
bool cannot_execute(int error) noexcept {
    switch (error) {
    case ENOENT: case EACCES: case EPERM: case ENOEXEC: case ENOTDIR: case ELOOP: case ENAMETOOLONG:
    case ETXTBSY: case EISDIR:
        return true;
    default:
        return false;
    }
}
constexpr int kNotExecuted = 127 << 8;  // the wait status of exit(127)

// The search path a login shell of this platform gives root when nothing else is set: the
// service commands and losetup live in sbin directories, which the C library's own default
// (/bin:/usr/bin) leaves out, so a caller started without PATH would find none of them.
constexpr const char *kLoginPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char *kLoginPathEntry = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The program file for `name` on the login search path (PATH unset): the first executable
// regular file; ENOENT (or the last reason met) when there is none.
int find_on_login_path(const std::string &name, std::string &out) noexcept {
    int error = ENOENT;
    try {
        for (const char *at = kLoginPath; *at != '\0';) {
            const char *end = std::strchr(at, ':');
            const std::size_t n = end ? static_cast<std::size_t>(end - at) : std::strlen(at);
            std::string path(at, n);
            path += '/';
            path += name;
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                if (::access(path.c_str(), X_OK) == 0) {
                    out = std::move(path);
                    return 0;
                }
                error = EACCES;
            }
            at += n;
            if (*at == ':') ++at;
        }
    } catch (...) {
        return ENOMEM;
    }
    return error;
}

// While a command of ours runs, the host program must not have SIGCHLD ignored (or SA_NOCLDWAIT
// set): the kernel would then reap our child itself, its status would be lost, and a command that
// ran would look as if it had never started. The disposition is set back once the last command
// of ours is reaped. A child of another thread that ends in between stays a zombie until the host
// reaps it; that is the price of knowing our own command's status.
std::mutex g_reap_mutex;
int g_reap_users = 0;
bool g_reap_changed = false;
struct sigaction g_reap_saved {};

class StatusKept {
  public:
    StatusKept() noexcept {
        std::lock_guard<std::mutex> hold(g_reap_mutex);
        if (g_reap_users++ != 0) return;
        struct sigaction now {};
        if (::sigaction(SIGCHLD, nullptr, &now) != 0) return;
        if (now.sa_handler != SIG_IGN && (now.sa_flags & SA_NOCLDWAIT) == 0) return;
        struct sigaction kept = now;
        if (kept.sa_handler == SIG_IGN) kept.sa_handler = SIG_DFL;
        kept.sa_flags &= ~SA_NOCLDWAIT;
        if (::sigaction(SIGCHLD, &kept, nullptr) == 0) {
            g_reap_saved = now;
            g_reap_changed = true;
        }
    }
    ~StatusKept() {
        std::lock_guard<std::mutex> hold(g_reap_mutex);
        if (--g_reap_users != 0 || !g_reap_changed) return;
        ::sigaction(SIGCHLD, &g_reap_saved, nullptr);
        g_reap_changed = false;
    }
    StatusKept(const StatusKept &) = delete;
    StatusKept &operator=(const StatusKept &) = delete;
};

// The environment for a child when PATH is unset: ours with the login search path added, so that
// what the command runs in turn is found as a shell would find it.
class ChildEnvironment {
  public:
    ChildEnvironment() noexcept {
        if (std::getenv("PATH") != nullptr) return;
        try {
            for (char **e = environ; e != nullptr && *e != nullptr; ++e) env_.push_back(*e);
            env_.push_back(const_cast<char *>(kLoginPathEntry));
            env_.push_back(nullptr);
        } catch (...) {
            env_.clear();
        }
    }
    char **get() noexcept { return env_.empty() ? environ : env_.data(); }

  private:
    std::vector<char *> env_;
};

thread_local unsigned long t_stopped = 0;
thread_local char t_stopped_text[256] = {};

using Clock = std::chrono::steady_clock;

// A started command's time limit. At the limit the command's process group is asked to end
// (SIGTERM); a second later it is killed (SIGKILL), and after a few more seconds a command that
// still cannot be reaped (stuck in the kernel) is left behind: the wait itself must end.
class Watch {
  public:
    Watch(pid_t pid, const char *name) noexcept : pid_(pid), name_(name) {
        limit_s_ = platform::command_time_limit_s();
        end_ = Clock::now() + std::chrono::seconds(limit_s_);
    }
    // Milliseconds to wait now (> 0), or -1 once the command has been given up.
    int wait_ms() noexcept {
        if (const long left = left_ms(); left > 0) return static_cast<int>(left);
        switch (stage_) {
        case 0:
            stop(SIGTERM);
            std::snprintf(t_stopped_text, sizeof t_stopped_text,
                          "%s did not end within its time limit of %d second%s and was stopped, together "
                          "with its process group",
                          name_, limit_s_, limit_s_ == 1 ? "" : "s");
            ++t_stopped;
            set_last_error("%s", t_stopped_text);
            return after(1);
        case 1: stop(SIGKILL); return after(5);
        default: return -1;
        }
    }
    bool stopped() const noexcept { return stage_ > 0; }

  private:
    long left_ms() const noexcept {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return left <= 0 ? 0 : left > 1000L * 1000 * 1000 ? 1000L * 1000 * 1000 : static_cast<long>(left);
    }
    int after(int seconds) noexcept {
        ++stage_;
        end_ = Clock::now() + std::chrono::seconds(seconds);
        return seconds * 1000;
    }
    void stop(int sig) noexcept {
        ::kill(-pid_, sig);  // the command's own group: what it started goes with it
        ::kill(pid_, sig);   // in case it left the group
    }
    pid_t pid_;
    const char *name_;
    int limit_s_ = 0;
    int stage_ = 0;
    Clock::time_point end_;
};

// A descriptor that becomes readable when `pid` ends (Linux 5.3 and later); -1 without one, and
// the wait then looks again at short, growing intervals.
int open_pidfd(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// The wait status of `pid` within its time limit; -1 with errno set when the wait fails or the
// command had to be given up (ETIME).
int wait_for(pid_t pid, Watch &watch) noexcept {
    const int pidfd = open_pidfd(pid);
    int nap_ms = 1;
    int status = -1;
    for (;;) {
        int st = 0;
        const pid_t got = ::waitpid(pid, &st, WNOHANG);
        if (got == pid) {
            status = st;
            break;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        const int ms = watch.wait_ms();
        if (ms < 0) {
            errno = ETIME;
            break;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, ms);
        } else {
            const int nap = nap_ms < ms ? nap_ms : ms;
            struct timespec ts {nap / 1000, static_cast<long>(nap % 1000) * 1000 * 1000};
            ::nanosleep(&ts, nullptr);
            if (nap_ms < 50) nap_ms *= 2;
        }
    }
    const int e = errno;
    if (pidfd >= 0) ::close(pidfd);
    errno = e;
    return status;
}

// Starts `argv` with the signal mask `mask`, in a process group of its own (so that its time
// limit can end everything it started). With `out` >= 0 its standard output (and, if asked,
// standard error) is that descriptor; otherwise standard error may join our standard output.
// Every descriptor of ours is close-on-exec, so the command gets nothing else of this process.
// Returns 0, or the error that kept it from running.
int spawn(const Argv &argv, int out, Stderr err, const sigset_t &mask, pid_t &pid) noexcept {
    if (argv.empty() || argv.front().empty()) return EINVAL;
    std::vector<char *> args;
    std::string program;
    try {
        args.reserve(argv.size() + 1);
        program = argv.front();
    } catch (...) {
        return ENOMEM;
    }
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const bool search = program.find('/') == std::string::npos;
    const bool login_path = search && std::getenv("PATH") == nullptr;
    if (login_path)
        if (int rc = find_on_login_path(argv.front(), program); rc != 0) {
            dbg("%s cannot be run: %s\n", args[0], std::strerror(rc));
            return rc;
        }
    ChildEnvironment env;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    int rc = 0;
    if (out >= 0) {
        rc = posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
        if (rc == 0 && err == Stderr::with_output)
            rc = posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    } else if (err == Stderr::with_output) {
        rc = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &mask);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    if (rc == 0)
        rc = search && !login_path ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.get())
                                   : posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), env.get());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) dbg("%s cannot be run: %s\n", args[0], std::strerror(rc));
    return rc;
}

// The result for a command that did not start because of `error`, with errno set to it.
int not_started(int error) noexcept {
    errno = error;
    return cannot_execute(error) ? kNotExecuted : -1;
}

// A command killed by a signal is reported as the shell reports it, exiting with 128 plus the
// signal's number: callers of the service commands rely on that status.
int as_shell_status(int status) noexcept {
    return status != -1 && WIFSIGNALED(status) ? (128 + WTERMSIG(status)) << 8 : status;
}

}  // namespace

unsigned long commands_stopped() noexcept { return t_stopped; }
const char *last_stopped_command() noexcept { return t_stopped_text; }

namespace {

// Starts `argv` and waits for it within its time limit: the wait status as waitpid gives it. A
// stop names the command as `name` (its program when null).
int run_and_wait(const Argv &argv, Stderr err, int &spawn_error, const char *name = nullptr) noexcept {
    flush_before_child();
    StatusKept kept;
    // As system() does: SIGCHLD stays blocked while we wait, so that a handler of the host program
    // cannot reap our command before we do; the command itself gets the caller's mask.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    if (int rc = pthread_sigmask(SIG_BLOCK, &block, &old); rc != 0) {
        spawn_error = rc;
        return -1;
    }
    pid_t pid = -1;
    spawn_error = spawn(argv, -1, err, old, pid);
    int status = -1;
    if (spawn_error == 0) {
        Watch watch(pid, name != nullptr ? name : argv.front().c_str());
        status = wait_for(pid, watch);
    }
    const int wait_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = wait_errno;
    return status;
}

}  // namespace

int run_program(const Argv &argv, Stderr err) noexcept {
    int spawn_error = 0;
    const int status = run_and_wait(argv, err, spawn_error);
    if (spawn_error != 0) return not_started(spawn_error);
    return as_shell_status(status);
}

int run_program(std::initializer_list<const char *> argv, Stderr err) noexcept {
    try {
        return run_program(Argv(argv.begin(), argv.end()), err);
    } catch (...) {
        return not_started(ENOMEM);
    }
}

Reading::Reading(const Argv &argv, Stderr err) noexcept {
    flush_before_child();
    StatusKept kept;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("popen");
        return;
    }
    sigset_t block, mask;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &block, &mask);
    pid_t pid = -1;
    const int rc = spawn(argv, fds[1], err, mask, pid);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        status_ = not_started(rc);
        std::perror("popen");
        errno = rc;
        return;
    }
    // The whole output is read here, within the command's time limit: the callers read it line by
    // line at their own pace, and a command that never closes its output must not keep them
    // waiting in a read.
    Watch watch(pid, argv.front().c_str());
    try {
        char chunk[4096];
        for (;;) {
            const int ms = watch.wait_ms();
            if (ms < 0) break;
            pollfd p{fds[0], POLLIN, 0};
            const int ready = ::poll(&p, 1, ms);
            if (ready <= 0) continue;  // interrupted, or the limit's next step is due
            const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
            if (got > 0)
                text_.append(chunk, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                break;
        }
    } catch (...) {
        // Without memory the output read so far is all there is.
    }
    ::close(fds[0]);
    status_ = wait_for(pid, watch);
    stopped_ = watch.stopped();
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    out_ = text_.empty() ? std::fopen("/dev/null", "re") : ::fmemopen(text_.data(), text_.size(), "r");
    if (out_ == nullptr) {
        const int e = errno;
        std::perror("popen");
        errno = e;
    }
}

Reading::~Reading() { finish(); }

int Reading::finish() noexcept {
    if (out_ != nullptr) {
        std::fclose(out_);
        out_ = nullptr;
    }
    return status_;
}

int run_shell_command(const char *command) noexcept {
    if (command == nullptr) return -1;
    // What system() does, "/bin/sh -c LINE" with its wait status as it is, within the time limit.
    int spawn_error = 0;
    int status = -1;
    try {
        status = run_and_wait(Argv{"/bin/sh", "-c", command}, Stderr::own, spawn_error, command);
    } catch (...) {
        spawn_error = ENOMEM;
    }
    if (spawn_error != 0) return not_started(spawn_error);
    return status;
}

}  // namespace isomount
