// The operation lock: the device's lock file "operation.lock" in its root-only lock directory,
// with nesting inside one thread.
#include "lock/lock.hpp"

#include <atomic>
#include <cstdio>
#include <unistd.h>

#include "common/debug.hpp"
#include "common/paths.hpp"
#include "lock/lock_file.hpp"

namespace isomount {
namespace {

std::atomic<long> g_wait_limit_ms{lock::kDefaultWaitLimitMs};

// Depth of the holders in this thread: a nested operation (a share operation that another one
// calls, or a caller that holds the lock around several calls) must not wait for itself.
// A child forked while the lock is held inherits these but not the lock's meaning: it counts
// as nested only in the process that took the lock.
thread_local int t_depth = 0;
thread_local pid_t t_owner = 0;

}  // namespace

long lock::wait_limit_ms() noexcept { return g_wait_limit_ms.load(); }

void lock::set_wait_limit_ms(long ms) noexcept { g_wait_limit_ms.store(ms > 0 ? ms : kDefaultWaitLimitMs); }

OperationLock::OperationLock() noexcept {
    if (t_depth > 0 && t_owner == ::getpid()) {
        ++t_depth;
        acquired_ = true;
        return;
    }
    const long wait = lock::wait_limit_ms();
    const lockfile::Attempt a = lockfile::take(paths::kLockDir, paths::kLockName, wait);
    if (a.fd < 0) {
        char waited[32];
        lockfile::wait_text(waited, sizeof waited, wait);
        const int n = a.held_elsewhere ? std::snprintf(why_, sizeof why_,
                                                       "another operation still holds the operation lock after a wait of %s",
                                                       waited)
                                       : std::snprintf(why_, sizeof why_, "%s", a.why);
        if (n < 0) why_[0] = '\0';
        dbg("operation lock: %s\n", why_);
        return;
    }
    fd_ = a.fd;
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
