// File copy internals shared by the descriptor loop (io.cpp), the path helpers and the destination
// entry (path.cpp) and the path-level copy (copy_file.cpp).
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

#include "common/raii.hpp"

namespace isomount::copy {

// The copies behind copy_file, cp and copyfd_eof; the C boundary checks the arguments first.
//
// copy_path: the regular file `source` (no link, no directory) to the path `dest`; nullptr as
// `dest` is refused after the source was looked at. 0, or -1 with a message line printed.
int copy_path(const char *source, const char *dest) noexcept;
// copy_into: `source` to `dest`, or into `dest` under its own last component when `dest` is a
// directory. Both non-empty texts.
int copy_into(const char *source, const char *dest) noexcept;
// copy_fd: from `src_fd` (valid) to `dst_fd` (a negative one discards) until the end of input
// or `size` bytes when size > 0; the bytes copied (at most INT32_MAX), or -1.
int copy_fd(int src_fd, int dst_fd, int64_t size) noexcept;

// The path helpers, on non-null texts: the last component of `path` (inside it; "/" stays whole,
// empty after a trailing "/"); a pointer to the last byte of `text` when it is `c`, else nullptr;
// `dir` and `file` joined with one "/" into `out` (kPathBuf bytes), its length, or -1 with `out`
// unchanged when the join does not fit.
char *last_component(char *path) noexcept;
char *ends_with_char(const char *text, int c) noexcept;
int join_path(const char *dir, const char *file, char *out) noexcept;

// The one stack buffer of the copy loop; no read ever asks for more.
inline constexpr std::size_t kChunk = 4096;

// cp keeps the source and the target path in buffers of this size (so 1023 bytes of text).
inline constexpr std::size_t kPathBuf = 1024;

// The entry that a destination path names, reached through the directory that holds it. The
// directory is opened once (reach()); every look at the entry and every open, removal and
// creation of it then goes through that one descriptor, so a directory that is renamed or replaced
// by a link after the checks cannot send the copy somewhere the checks never saw.
//
// A directory that cannot be opened for want of descriptors or memory is gone through by name
// instead: the steps must still give their results (a copy that fails for want of descriptors
// still removes the destination it could not open). Any other reason the directory cannot be
// opened is what every call on the entry then fails with, as a call by name would.
class Place {
  public:
    // The entry named by `path` (any length); nothing is opened before reach().
    explicit Place(const char *path) noexcept;
    // The entry `name` (one component, at most kPathBuf - 1 bytes) of the open directory `dir`.
    Place(Fd dir, const char *name) noexcept;
    Place(const Place &) = delete;
    Place &operator=(const Place &) = delete;

    // Opens the directory, once; later calls do nothing.
    void reach() noexcept;

    // stat (follow) or lstat (the name without trailing slashes, since "link/" resolves the link
    // even for lstat) of the entry; 0 or -1 with errno.
    int status(struct stat *st, bool follow) const noexcept;
    // status(), taken from a descriptor (O_PATH) of the entry that is kept in *held, so that what
    // was looked at is what is used next. *held stays empty where the directory is gone through by
    // name.
    int status_held(struct stat *st, bool follow, Fd *held) const noexcept;
    // open (with `flags`, to which O_CLOEXEC is added) and unlink of the entry, as spelled.
    int open(int flags, mode_t mode) const noexcept;
    int unlink() const noexcept;

    // Whether a symbolic link that is the entry may be followed when it is opened or resolved for
    // writing. A root caller must not be steered by a link that someone else planted in a
    // directory that everybody may write: in a world-writable directory a link is followed only
    // when the directory is sticky (so nobody else can swap the link) and the link belongs to us
    // or to the directory's owner, the rule the kernel applies with protected symlinks. Everywhere
    // else links are followed. When the directory cannot be examined the answer is no.
    bool may_follow_link() const noexcept;

  private:
    // True (with errno set) when the directory could not be reached: every call then fails so.
    bool unreachable() const noexcept;
    int dir_status(struct stat *st) const noexcept;

    Fd dir_;
    int at_ = -1;             // dir_, or AT_FDCWD when going by name
    int error_ = 0;           // why the directory cannot be reached: every call fails with it
    bool reached_ = false;
    bool root_ = false;       // the path is "/" (or only slashes): no link
    const char *path_ = "";   // the whole path, for going by name
    const char *name_ = "";   // the entry relative to at_, as spelled (trailing slashes kept)
    char parent_[PATH_MAX] = {};  // the directory's path
    char bare_[PATH_MAX] = {};    // name_ without trailing slashes
};

// Test seam: called right after a check and before the open that relies on it (of the source, of
// the destination), so that a test can change the file system in between. nullptr: nothing.
enum class Checked { source, destination };
using CheckedHook = void (*)(Checked stage);
void set_checked_hook_for_tests(CheckedHook hook) noexcept;
void checked(Checked stage) noexcept;

}  // namespace isomount::copy
