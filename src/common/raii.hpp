// Owners for C resources, so that no early return leaks a stream, a descriptor, a pipe, a list or
// an open enumeration, and a guard for clean-up work that only a failure needs.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mntent.h>
#include <unistd.h>
#include <utility>

#include "isomount.h"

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

// Share lists and name lists are released by their own functions: they free every node.
void free_list(isoMountList *list) noexcept;  // registry/registry.hpp
struct ListFree {
    void operator()(isoMountList *list) const noexcept {
        if (list != nullptr) free_list(list);
    }
};
using ListPtr = std::unique_ptr<isoMountList, ListFree>;

struct NameListFree {
    void operator()(NameList *list) const noexcept;
};
using NameListPtr = std::unique_ptr<NameList, NameListFree>;

// One pass over a C library database that keeps its position in the process (setpwent/endpwent,
// setgrent/endgrent): starts at the beginning, whatever a caller left open, and is closed on every
// way out, also when the work in between runs out of memory.
template <void (*Begin)(), void (*End)()>
class Enumeration {
  public:
    Enumeration() noexcept { Begin(); }
    ~Enumeration() { End(); }
    Enumeration(const Enumeration &) = delete;
    Enumeration &operator=(const Enumeration &) = delete;
};

// Runs `undo` when the scope is left, unless dismiss() was called first: the clean-up of a step
// that only a later failure must take back.
template <typename F>
class ScopeGuard {
  public:
    explicit ScopeGuard(F undo) noexcept : undo_(std::move(undo)) {}
    ~ScopeGuard() {
        if (armed_) undo_();
    }
    ScopeGuard(const ScopeGuard &) = delete;
    ScopeGuard &operator=(const ScopeGuard &) = delete;
    void dismiss() noexcept { armed_ = false; }

  private:
    F undo_;
    bool armed_ = true;
};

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
