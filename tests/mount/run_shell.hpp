// Runs one command line through a real shell and returns what it printed: the judge of the
// escaping, shared by its property test and its fuzz target.
#pragma once

#include <cerrno>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace shell_check {

// `shell -c line`; standard output is returned, the wait status stored in *status (when given).
// System calls are retried when a signal interrupts them (the fuzzer's timeout timer does).
inline std::string run_shell(const char *shell, const std::string &line, int *status = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) return "<pipe failed>";
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return "<fork failed>";
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl(shell, shell, "-c", line.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int st = -1;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (status) *status = st;
    return out;
}

}  // namespace shell_check
