// The operation lock: the device's lock file "operation.lock" in its root-only lock directory,
// with nesting inside one thread.
#include "lock/lock.hpp"

#include <cstring>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "common/debug.hpp"
#include "common/paths.hpp"
#include "lock/lock_file.hpp"

namespace isomount {
namespace {

std::atomic<long> g_wait_limit_ms{lock::kDefaultWaitLimitMs};

// The program's notice; read and set under the mutex, so that a notice and its context match.
std::mutex g_notice_mutex;
lock::WaitNotice g_notice = nullptr;
void *g_notice_context = nullptr;

struct NoticeCall {
    lock::WaitNotice notice;
    void *context;
    long wait_ms;
};

void tell_waiting(int fd, void *context) {
    const auto *call = static_cast<const NoticeCall *>(context);
    char command[256];
    const int pid = lockfile::holder(fd, command, sizeof command);
    call->notice(pid == 0 ? -1 : pid, command, static_cast<std::int32_t>(call->wait_ms / 1000), call->context);
}

// " (process 4711: isoshare delete disc)" for a holder that can be told, else "".
void append_holder(char *buf, std::size_t size, int pid, const char *command) {
    if (pid <= 0) return;
    const std::size_t used = std::strlen(buf);
    if (used >= size) return;
    if (command[0] != '\0')
        std::snprintf(buf + used, size - used, " (process %d: %s)", pid, command);
    else
        std::snprintf(buf + used, size - used, " (process %d)", pid);
}

// Depth of the holders in this thread: a nested operation (a share operation that another one
// calls, or a caller that holds the lock around several calls) must not wait for itself.
// A child forked while the lock is held inherits these but not the lock's meaning: it counts
// as nested only in the process that took the lock.
thread_local int t_depth = 0;
thread_local pid_t t_owner = 0;

}  // namespace

long lock::wait_limit_ms() noexcept { return g_wait_limit_ms.load(); }

void lock::set_wait_limit_ms(long ms) noexcept { g_wait_limit_ms.store(ms > 0 ? ms : kDefaultWaitLimitMs); }

void lock::set_wait_ms(long ms) noexcept { g_wait_limit_ms.store(ms >= 0 ? ms : kDefaultWaitLimitMs); }

void lock::set_wait_notice(WaitNotice notice, void *context) noexcept {
    std::lock_guard<std::mutex> guard(g_notice_mutex);
    g_notice = notice;
    g_notice_context = context;
}

int lock::holder(char *command, std::size_t size) noexcept {
    if (command != nullptr && size > 0) command[0] = '\0';
    char path[256];
    std::snprintf(path, sizeof path, "%s/%s", paths::kLockDir, paths::kLockName);
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    struct stat st {};
    const int pid = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? lockfile::holder(fd, command, size) : -1;
    ::close(fd);
    return pid;
}

OperationLock::OperationLock() noexcept {
    if (t_depth > 0 && t_owner == ::getpid()) {
        ++t_depth;
        acquired_ = true;
        return;
    }
    const long wait = lock::wait_limit_ms();
    NoticeCall call{};
    {
        std::lock_guard<std::mutex> guard(g_notice_mutex);
        call = {g_notice, g_notice_context, wait};
    }
    const lockfile::Attempt a = lockfile::take(paths::kLockDir, paths::kLockName, wait,
                                               call.notice != nullptr ? tell_waiting : nullptr, &call);
    if (a.fd < 0) {
        char waited[32];
        lockfile::wait_text(waited, sizeof waited, wait);
        int n;
        if (!a.held_elsewhere)
            n = std::snprintf(why_, sizeof why_, "%s", a.why);
        else if (wait > 0)
            n = std::snprintf(why_, sizeof why_, "another operation still holds the operation lock after a wait of %s",
                              waited);
        else
            n = std::snprintf(why_, sizeof why_, "another operation holds the operation lock");
        if (n < 0) why_[0] = '\0';
        if (a.held_elsewhere) append_holder(why_, sizeof why_, a.holder_pid, a.holder_command);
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
