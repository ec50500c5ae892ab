// Starting commands: posix_spawnp with an argument vector, waited for directly or read through a
// pipe; the shell only for the exported helpers that promise one.
#include "platform/services.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/debug.hpp"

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

// Starts `argv` with the signal mask `mask`. With `out` >= 0 its standard output (and, if asked,
// standard error) is that descriptor; otherwise standard error may join our standard output. Every
// descriptor of ours is close-on-exec, so the command gets nothing else of this process. Returns 0,
// or the error that kept it from running.
int spawn(const Argv &argv, int out, Stderr err, const sigset_t &mask, pid_t &pid) noexcept {
    if (argv.empty() || argv.front().empty()) return EINVAL;
    std::vector<char *> args;
    try {
        args.reserve(argv.size() + 1);
    } catch (...) {
        return ENOMEM;
    }
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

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
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    if (rc == 0) rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) dbg("%s cannot be run: %s\n", args[0], std::strerror(rc));
    return rc;
}

// The wait status of `pid`, retried when a signal interrupts the wait; -1 when the wait fails.
int wait_for(pid_t pid) noexcept {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return got == pid ? status : -1;
}

// The result for a command that did not start because of `error`, with errno set to it.
int not_started(int error) noexcept {
    errno = error;
    return cannot_execute(error) ? kNotExecuted : -1;
}

}  // namespace

int run_program(const Argv &argv, Stderr err) noexcept {
    flush_before_child();
    // As system() does: SIGCHLD stays blocked while we wait, so that a handler of the host program
    // cannot reap our command before we do; the command itself gets the caller's mask.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    if (int rc = pthread_sigmask(SIG_BLOCK, &block, &old); rc != 0) return not_started(rc);
    pid_t pid = -1;
    const int rc = spawn(argv, -1, err, old, pid);
    int status = rc == 0 ? wait_for(pid) : -1;
    // A command killed by a signal is reported as the shell reports it, exiting with 128 plus the
    // signal's number: callers of the service commands rely on that status.
    if (status != -1 && WIFSIGNALED(status)) status = (128 + WTERMSIG(status)) << 8;
    const int wait_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) return not_started(rc);
    errno = wait_errno;
    return status;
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
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("popen");
        return;
    }
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    const int rc = spawn(argv, fds[1], err, mask, pid_);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        pid_ = -1;
        status_ = not_started(rc);
        std::perror("popen");
        errno = rc;
        return;
    }
    out_ = ::fdopen(fds[0], "r");
    if (out_ == nullptr) {
        const int e = errno;
        ::close(fds[0]);
        wait_for(pid_);
        pid_ = -1;
        errno = e;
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
    if (pid_ > 0) {
        status_ = wait_for(pid_);
        pid_ = -1;
    }
    return status_;
}

int run_shell_command(const char *command) noexcept {
    if (command == nullptr) return -1;
    flush_before_child();
    return std::system(command);
}

}  // namespace isomount
