// A lock file in a root-only directory, taken with flock and a bounded wait.
#include "lock/lock_file.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

Attempt take(const char *dir, const char *name, long wait_ms) noexcept {
    Attempt a;
    const int fd = open_file(dir, name, a);
    if (fd < 0) return a;
    const std::int64_t deadline = now_ms() + wait_ms;
    // Short steps first, so that a lock released a moment later is taken at once, then longer
    // ones, so that a long wait does not spin.
    long step = 1;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            say(a, "the lock file %s/%s cannot be locked: %s", dir, name, std::strerror(errno));
            ::close(fd);
            return a;
        }
        const std::int64_t left = deadline - now_ms();
        if (left <= 0) {
            a.held_elsewhere = true;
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
