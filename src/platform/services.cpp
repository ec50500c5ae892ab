#include "platform/services.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/debug.hpp"

extern char **environ;

namespace isomount {

namespace {

// What the shell would do itself instead of running a program of that name.
bool is_shell_word(std::string_view w) noexcept {
    static constexpr std::string_view kOwn[] = {
        "!", ".", ":", "[", "alias", "bg", "break", "case", "cd", "chdir", "command", "continue", "do", "done", "echo",
        "elif", "else", "esac", "eval", "exec", "exit", "export", "false", "fc", "fg", "fi", "for", "getopts",
        "hash", "if", "in", "jobs", "kill", "local", "printf", "pwd", "read", "readonly", "return", "set",
        "shift", "test", "then", "times", "trap", "true", "type", "ulimit", "umask", "unalias", "unset",
        "until", "wait", "while", "{", "}"};
    for (std::string_view own : kOwn)
        if (w == own) return true;
    return false;
}

// Bytes that the shell takes as themselves wherever they stand in a word; a line made only of
// these and blanks is split by the shell at the blanks and nothing else.
bool is_plain(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '/' || c == ',' || c == '+' || c == '%' || c == ':' || c == '@';
}

}  // namespace

bool plain_command_words(const char *line, std::vector<std::string> &words) {
    std::string_view rest(line);
    while (!rest.empty()) {
        if (rest.front() == ' ') {
            rest.remove_prefix(1);
            continue;
        }
        std::size_t n = 0;
        while (n < rest.size() && rest[n] != ' ') {
            if (!is_plain(rest[n])) return false;
            ++n;
        }
        words.emplace_back(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    return !words.empty() && !is_shell_word(words.front());
}

namespace {

// The environment the shell hands its commands: ours, with PWD naming the working directory (the
// shell keeps an inherited PWD that does, and sets it otherwise).
bool command_environment(std::vector<std::string> &env) {
    const char *pwd = std::getenv("PWD");
    struct stat here {}, there {};
    const bool pwd_ok = pwd != nullptr && pwd[0] == '/' && ::stat(".", &here) == 0 && ::stat(pwd, &there) == 0 &&
                        here.st_dev == there.st_dev && here.st_ino == there.st_ino;
    std::string cwd;
    if (!pwd_ok) {
        char buf[4096];
        if (::getcwd(buf, sizeof buf) == nullptr) return false;
        cwd = std::string("PWD=") + buf;
    }
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        if (!pwd_ok && std::strncmp(*e, "PWD=", 4) == 0) continue;
        env.emplace_back(*e);
    }
    if (!pwd_ok) env.push_back(cwd);
    return true;
}

std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> p;
    p.reserve(texts.size() + 1);
    for (auto &t : texts) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

// Starts a command line that is one program with its arguments directly, as the shell would start
// it (the same argument vector, the same PATH lookup, the same environment and signal state), and
// waits for it: a shell per service command was most of the cost of a share operation. False when
// the line needs the shell or the program could not be started: the caller then hands the line to
// the shell, which also says what went wrong exactly as before.
bool spawn_plain(const char *line, int &status) noexcept {
    try {
        const char *path = std::getenv("PATH");
        if (path == nullptr || path[0] == '\0') return false;  // the shell has its own default
        std::vector<std::string> words, env;
        if (!plain_command_words(line, words) || !command_environment(env)) return false;
        std::vector<char *> argv = pointers(words), envp = pointers(env);

        // As system() does: SIGCHLD blocked while we wait (a handler of the host must not reap our
        // child), the child with our signal mask and SIGINT/SIGQUIT at their default unless ignored.
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGCHLD);
        if (pthread_sigmask(SIG_BLOCK, &block, &old) != 0) return false;
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        struct sigaction sa {};
        if (sigaction(SIGINT, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
        if (sigaction(SIGQUIT, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &old);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        pid_t pid;
        const int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        if (rc == 0) {
            pid_t got;
            while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
            }
            if (got != pid) {
                status = -1;  // as system() reports a wait that failed
            } else if (WIFSIGNALED(status)) {
                // The shell waits for its command and reports a killed one as exiting with 128
                // plus the signal number; callers got that status so far.
                status = (128 + WTERMSIG(status)) << 8;
            }
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return rc == 0;  // once started, the line must not run a second time
    } catch (...) {
        return false;
    }
}

}  // namespace

int run_shell_command(const char *command) noexcept {
    if (command == nullptr) return -1;
    flush_before_child();
    return std::system(command);
}

int run_command(const char *command) noexcept {
    if (command == nullptr) return -1;
    flush_before_child();
    int status = -1;
    if (spawn_plain(command, status)) return status;
    return std::system(command);
}

}  // namespace isomount
