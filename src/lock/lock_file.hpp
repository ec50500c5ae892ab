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
};

// Makes `dir` (mode 0700) when it is missing, accepts it only as a real directory owned by root
// that neither group nor others may write, opens `name` in it without following a link
// (O_NOFOLLOW|O_CLOEXEC) and waits at most `wait_ms` milliseconds for an exclusive flock on it.
Attempt take(const char *dir, const char *name, long wait_ms) noexcept;

// A wait as a person reads it: "120 s" for whole seconds, "300 ms" otherwise.
void wait_text(char *buf, std::size_t size, long wait_ms) noexcept;

}  // namespace isomount::lockfile
