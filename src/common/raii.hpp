// Owners for C resources, so that no early return leaks a stream, a descriptor or a pipe.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mntent.h>
#include <unistd.h>

namespace isomount {

struct FileCloser {
    void operator()(std::FILE *f) const noexcept {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A popen stream; pclose waits for the command.
struct PipeCloser {
    void operator()(std::FILE *f) const noexcept {
        if (f) pclose(f);
    }
};
using PipePtr = std::unique_ptr<std::FILE, PipeCloser>;

struct MntCloser {
    void operator()(std::FILE *f) const noexcept {
        if (f) endmntent(f);
    }
};
using MntPtr = std::unique_ptr<std::FILE, MntCloser>;

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T>
using CPtr = std::unique_ptr<T, FreeDeleter>;

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept {
        reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    int release() noexcept {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    explicit operator bool() const noexcept { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace isomount
