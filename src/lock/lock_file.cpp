// A lock file in a root-only directory, taken with flock and a bounded wait.
#include "lock/lock_file.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace isomount::lockfile {
namespace {

// 64 bits: a 32-bit long of milliseconds since boot overflows after 24 days of uptime.
std::int64_t now_ms() noexcept {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pause_ms(long ms) noexcept {
    struct timespec ts {ms / 1000, (ms % 1000) * 1000000};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void say(Attempt &a, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
void say(Attempt &a, const char *fmt, ...) noexcept {
    std::va_list ap;
    va_start(ap, fmt);
    if (std::vsnprintf(a.why, sizeof a.why, fmt, ap) < 0) a.why[0] = '\0';
    va_end(ap);
}

// A refusal by the permissions of a root-only directory means the caller is not root: that is
// what it must be told, not the errno of the first step that happened to fail.
bool refused_for_non_root(int err) noexcept { return (err == EACCES || err == EPERM) && ::geteuid() != 0; }

// Opens `dir`, making it when missing, and accepts it only when it is a real directory (not a
// link to one) owned by root that nobody else may write to.
int open_dir(const char *dir, Attempt &a) noexcept {
    if (::mkdir(dir, 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        if (refused_for_non_root(err))
            say(a, "must be run as root (%s cannot be made: %s)", dir, std::strerror(err));
        else
            say(a, "the lock directory %s cannot be made: %s", dir, std::strerror(err));
        return -1;
    }
    struct stat st {};
    if (::lstat(dir, &st) != 0) {
        say(a, "the lock directory %s cannot be looked at: %s", dir, std::strerror(errno));
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        say(a, "the lock directory %s is a symbolic link", dir);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        say(a, "the lock directory %s is not a directory", dir);
        return -1;
    }
    if (st.st_uid != 0) {
        say(a, "the lock directory %s is owned by user id %u, not by root", dir, static_cast<unsigned>(st.st_uid));
        return -1;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        say(a, "the lock directory %s may be written by others than root (mode %04o)", dir,
            static_cast<unsigned>(st.st_mode & 07777));
        return -1;
    }
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (refused_for_non_root(err))
            say(a, "must be run as root (%s cannot be opened: %s)", dir, std::strerror(err));
        else
            say(a, "the lock directory %s cannot be opened: %s", dir, std::strerror(err));
        return -1;
    }
    // The directory opened must be the one just checked.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        say(a, "the lock directory %s was replaced while it was checked", dir);
        ::close(fd);
        return -1;
    }
    return fd;
}

int open_file(const char *dir, const char *name, Attempt &a) noexcept {
    const int d = open_dir(dir, a);
    if (d < 0) return -1;
    // O_NONBLOCK: a FIFO planted by root's mistake must not hang every caller; the check below
    // refuses it.
    const int fd = ::openat(d, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    const int err = errno;
    ::close(d);
    if (fd < 0) {
        if (err == ELOOP)
            say(a, "the lock file %s/%s is a symbolic link", dir, name);
        else if (refused_for_non_root(err))
            say(a, "must be run as root (%s/%s cannot be opened: %s)", dir, name, std::strerror(err));
        else
            say(a, "the lock file %s/%s cannot be opened: %s", dir, name, std::strerror(err));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        say(a, "the lock file %s/%s is not a regular file", dir, name);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void wait_text(char *buf, std::size_t size, long wait_ms) noexcept {
    const bool seconds = wait_ms >= 1000 && wait_ms % 1000 == 0;
    if (std::snprintf(buf, size, "%ld %s", seconds ? wait_ms / 1000 : wait_ms, seconds ? "s" : "ms") < 0 && size > 0)
        buf[0] = '\0';
}

namespace {

// The command line of process `pid` with blanks between its words, or its name when the command
// line is empty (a kernel thread); "" when neither can be read.
void command_of(int pid, char *command, std::size_t size) noexcept {
    if (command == nullptr || size == 0) return;
    command[0] = '\0';
    char path[64];
    for (const char *file : {"cmdline", "comm"}) {
        std::snprintf(path, sizeof path, "/proc/%d/%s", pid, file);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        const ssize_t n = ::read(fd, command, size - 1);
        ::close(fd);
        if (n <= 0) continue;
        std::size_t len = static_cast<std::size_t>(n);
        while (len > 0 && (command[len - 1] == '\0' || command[len - 1] == '\n')) --len;
        for (std::size_t i = 0; i < len; ++i)
            if (command[i] == '\0') command[i] = ' ';
        command[len] = '\0';
        if (len > 0) return;
    }
}

}  // namespace

int holder(int fd, char *command, std::size_t size) noexcept {
    if (command != nullptr && size > 0) command[0] = '\0';
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    FILE *table = std::fopen("/proc/locks", "re");
    if (table == nullptr) return -1;
    // "1: FLOCK  ADVISORY  WRITE 4711 00:1a:2345 0 EOF"; a waiter's line reads "1: -> FLOCK ...".
    char line[256];
    int pid = 0;
    while (std::fgets(line, sizeof line, table) != nullptr) {
        char kind[16], mode[16], access[16];
        int owner = 0;
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0;
        if (std::sscanf(line, "%*d: %15s %15s %15s %d %x:%x:%llu", kind, mode, access, &owner, &maj, &min, &ino) != 7)
            continue;
        if (std::strcmp(kind, "FLOCK") != 0 || ino != st.st_ino || maj != major(st.st_dev) || min != minor(st.st_dev))
            continue;
        pid = owner;
        break;
    }
    std::fclose(table);
    if (pid <= 0) return 0;
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/%d", pid);
    struct stat alive {};
    if (::stat(proc, &alive) != 0) return -1;
    command_of(pid, command, size);
    return pid;
}

Attempt take(const char *dir, const char *name, long wait_ms, WaitNotice notice, void *context) noexcept {
    Attempt a;
    const int fd = open_file(dir, name, a);
    if (fd < 0) return a;
    const std::int64_t deadline = now_ms() + wait_ms;
    // Short steps first, so that a lock released a moment later is taken at once, then longer
    // ones, so that a long wait does not spin.
    long step = 1;
    bool noticed = false;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            say(a, "the lock file %s/%s cannot be locked: %s", dir, name, std::strerror(errno));
            ::close(fd);
            return a;
        }
        if (!noticed && errno == EWOULDBLOCK) {
            noticed = true;
            if (notice != nullptr && wait_ms > 0) notice(fd, context);
        }
        const std::int64_t left = deadline - now_ms();
        if (left <= 0) {
            a.held_elsewhere = true;
            a.holder_pid = holder(fd, a.holder_command, sizeof a.holder_command);
            char wait[32];
            wait_text(wait, sizeof wait, wait_ms);
            say(a, "%s/%s is held by another process for the whole wait of %s", dir, name, wait);
            ::close(fd);
            return a;
        }
        pause_ms(step < left ? step : static_cast<long>(left));
        if (step < 50) step *= 2;
    }
    a.fd = fd;
    return a;
}

}  // namespace isomount::lockfile
