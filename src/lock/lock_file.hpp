// An exclusive lock file in a directory that only root can write: the one way every lock of the
// device is taken (the operation lock of the library, the publishing lock of cifsconf). A local
// user must neither hold such a lock nor plant a link in its place, and a lock that cannot be had
// says why: another holder for the whole wait, or a directory that cannot be used, and which.
#pragma once

#include <cstddef>

namespace isomount::lockfile {

struct Attempt {
    int fd = -1;                  // the held lock's descriptor (O_CLOEXEC); closing it releases the lock
    bool held_elsewhere = false;  // another holder kept it for the whole wait
    char why[512] = {};           // the cause when fd < 0, as a clause ("/run/isomount is a symbolic link")
    // When held_elsewhere: the holder at the end of the wait, as holder() tells it.
    int holder_pid = 0;
    char holder_command[256] = {};
};

// Called once by take() when its first try finds the lock held by another process, before it
// waits; `fd` is the lock file's descriptor (not locked).
using WaitNotice = void (*)(int fd, void *context);

// Makes `dir` (mode 0700) when it is missing, accepts it only as a real directory owned by root
// that neither group nor others may write, opens `name` in it without following a link
// (O_NOFOLLOW|O_CLOEXEC) and waits at most `wait_ms` milliseconds (0: not at all) for an exclusive
// flock on it.
Attempt take(const char *dir, const char *name, long wait_ms, WaitNotice notice = nullptr,
             void *context = nullptr) noexcept;

// The process that holds the flock of the open file `fd` (the kernel's lock table, /proc/locks,
// names the process that took it): its id, and its command line with blanks between the words
// in `command` (cut to `size`; "" when it cannot be read). 0 when no process holds it; -1 when the
// lock table cannot be read, or names a process that is gone (a child that inherited the lock).
int holder(int fd, char *command, std::size_t size) noexcept;

// A wait as a person reads it: "120 s" for whole seconds, "300 ms" otherwise.
void wait_text(char *buf, std::size_t size, long wait_ms) noexcept;

}  // namespace isomount::lockfile
