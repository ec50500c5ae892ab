// The operation lock: flock on a file in a root-only directory, waited for with a bound.
#include "lock/lock.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/debug.hpp"
#include "common/paths.hpp"

namespace isomount {
namespace {

std::atomic<long> g_wait_limit_ms{lock::kDefaultWaitLimitMs};

// Depth of the holders in this thread: a nested operation (a share operation that another one
// calls, or a caller that holds the lock around several calls) must not wait for itself.
// A child forked while the lock is held inherits these but not the lock's meaning: it counts
// as nested only in the process that took the lock.
thread_local int t_depth = 0;
thread_local pid_t t_owner = 0;

long now_ms() noexcept {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pause_ms(long ms) noexcept {
    struct timespec ts {ms / 1000, (ms % 1000) * 1000000};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Opens the lock directory, making it when missing, and accepts it only when it is a real
// directory (not a link to one) owned by root that nobody else may write to.
int open_lock_dir() noexcept {
    if (::mkdir(paths::kLockDir, 0700) != 0 && errno != EEXIST) {
        dbg("operation lock: cannot make %s: %s\n", paths::kLockDir, std::strerror(errno));
        return -1;
    }
    struct stat st {};
    if (::lstat(paths::kLockDir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        dbg("operation lock: %s is not a directory that only root can write\n", paths::kLockDir);
        return -1;
    }
    const int dir = ::open(paths::kLockDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened {};
    // The directory opened must be the one just checked.
    if (dir >= 0 && (::fstat(dir, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) {
        ::close(dir);
        return -1;
    }
    return dir;
}

int open_lock_file() noexcept {
    const int dir = open_lock_dir();
    if (dir < 0) return -1;
    const int fd = ::openat(dir, paths::kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(dir);
    if (fd < 0) dbg("operation lock: cannot open %s/%s: %s\n", paths::kLockDir, paths::kLockName, std::strerror(errno));
    return fd;
}

}  // namespace

long lock::wait_limit_ms() noexcept { return g_wait_limit_ms.load(); }

void lock::set_wait_limit_ms(long ms) noexcept { g_wait_limit_ms.store(ms > 0 ? ms : kDefaultWaitLimitMs); }

OperationLock::OperationLock() noexcept {
    if (t_depth > 0 && t_owner == ::getpid()) {
        ++t_depth;
        acquired_ = true;
        return;
    }
    const int fd = open_lock_file();
    if (fd < 0) return;
    const long deadline = now_ms() + lock::wait_limit_ms();
    // Short steps first, so that a lock released a moment later is taken at once, then longer
    // ones, so that a long wait does not spin.
    long step = 1;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            dbg("operation lock: flock: %s\n", std::strerror(errno));
            ::close(fd);
            return;
        }
        const long left = deadline - now_ms();
        if (left <= 0) {
            dbg("operation lock: another operation still runs after %ld ms: nothing done\n", lock::wait_limit_ms());
            ::close(fd);
            return;
        }
        pause_ms(step < left ? step : left);
        if (step < 50) step *= 2;
    }
    fd_ = fd;
    acquired_ = true;
    t_depth = 1;
    t_owner = ::getpid();
}

OperationLock::~OperationLock() {
    if (!acquired_) return;
    --t_depth;
    // Closing the last descriptor of the open file releases the flock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace isomount
