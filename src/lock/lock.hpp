// The operation lock: one operation that changes stored configuration or mounts at a time, across
// every process on the device. Every exported operation of that kind holds it from its start to
// the end of its commit; the service commands run after it is released, so that they may call
// the library themselves. Read-only calls take no lock: a commit replaces each volume's file whole.
#pragma once

#include <cstddef>
#include <cstdint>

namespace isomount {

// RAII holder of the operation lock. The constructor waits for the lock (bounded, see
// lock::wait_limit_ms); acquired() tells whether it is held. Nested holders in one thread share
// the outermost holder's lock and never wait; the lock is released when the outermost holder goes.
class OperationLock {
  public:
    OperationLock() noexcept;
    ~OperationLock();
    OperationLock(const OperationLock &) = delete;
    OperationLock &operator=(const OperationLock &) = delete;

    bool acquired() const noexcept { return acquired_; }
    explicit operator bool() const noexcept { return acquired_; }
    // Why the lock could not be had, as a sentence a user can act on ("" while it is held):
    // another operation held it for the whole wait, the caller is not root, or the lock directory
    // cannot be used and why.
    const char *why() const noexcept { return why_; }

  private:
    int fd_ = -1;  // the lock file's descriptor, held by the outermost holder only
    bool acquired_ = false;
    char why_[512] = {};
};

namespace lock {

// How long a holder waits for another process's operation. The longest operation is the lazy
// unmount's 61 detach attempts a second apart, so the default is well beyond that.
inline constexpr long kDefaultWaitLimitMs = 120 * 1000;

// The wait limit in force; tests shorten it (a value <= 0 restores the default).
long wait_limit_ms() noexcept;
void set_wait_limit_ms(long ms) noexcept;
// The wait a program chose: `ms` >= 0 as given (0: an operation that finds the lock held fails at
// once), a negative value restores the default.
void set_wait_ms(long ms) noexcept;

// Told once by an operation that finds the lock held by another process, before it waits (not
// when the wait is 0): the holder's process id and command line, as lockfile::holder gives them
// (-1 and "" when they cannot be known), and the wait in whole seconds. Process-wide; nullptr:
// nobody is told. The exported notice has this very type.
using WaitNotice = void (*)(std::int32_t holder_pid, const char *holder_command, std::int32_t wait_seconds,
                            void *context);
void set_wait_notice(WaitNotice notice, void *context) noexcept;

// Who holds the operation lock now, as lockfile::holder tells it (0: nobody; also when the lock
// file does not exist yet). Takes no lock and makes nothing.
int holder(char *command, std::size_t size) noexcept;

}  // namespace lock
}  // namespace isomount
