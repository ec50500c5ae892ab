// Copying one regular file to a file path (copy_file) or into a directory (cp). Only content is
// copied: no owner, no times, no links, no trees. Every message of copy_file is printed always,
// as a line of its own, because the device's programs show these lines to their users.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "common/raii.hpp"
#include "common/text.hpp"
#include "copy/copy.hpp"

namespace {

// The two open modes callers know the destination by. O_CLOEXEC comes on top: it changes no
// file mode, it only keeps the descriptor out of programs that the host process starts meanwhile.
constexpr int kOpenPresent = O_WRONLY | O_CREAT | O_TRUNC;
constexpr int kOpenAbsent = O_WRONLY | O_CREAT | O_EXCL;
static_assert(kOpenPresent == 577 && kOpenAbsent == 193, "destination open modes");

// Only the permission bits travel to a new file: a root caller that carried set-user-ID or
// set-group-ID over would hand out root-owned set-ID copies of anybody's program.
constexpr mode_t kPermissionBits = 0777;

void say(const char *message) noexcept { std::puts(message); }

// Opens the source that `checked_st` describes (a regular file, not a link). Whatever the path
// names by the time of the open, only that file is accepted: a descriptor of anything else (a
// directory on the way renamed, the entry replaced) is closed again and the open counts as failed.
// O_NONBLOCK only keeps a pipe put in the file's place from holding the open until a writer
// comes; it is taken off again.
isomount::Fd open_checked_source(const char *source, const struct stat &checked_st) noexcept {
    isomount::copy::checked(isomount::copy::Checked::source);
    isomount::Fd fd(::open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fd;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || st.st_dev != checked_st.st_dev || st.st_ino != checked_st.st_ino)
        return isomount::Fd();
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return isomount::Fd();
    return fd;
}

// copy_file's steps with the destination as an entry of a directory (nullptr: no destination).
int copy_to(const char *source, isomount::copy::Place *dest) noexcept {
    struct stat src_st;
    if (source == nullptr || ::lstat(source, &src_st) != 0) {
        say("CP: cant' stat source");
        return -1;
    }
    if (S_ISDIR(src_st.st_mode)) {
        say("CP: source can't be directory");
        return -1;
    }
    if (S_ISLNK(src_st.st_mode)) {
        say("CP: source can't be a link");
        return -1;
    }

    // A regular source is opened right after its check, before the destination's directory: when
    // descriptors run short, the source gets the first one, as it does when the files are opened
    // by name. A failed open is told only where the source's open comes in the steps.
    isomount::Fd src;
    if (S_ISREG(src_st.st_mode)) src = open_checked_source(source, src_st);

    bool present = false;
    struct stat dst_st;
    if (dest != nullptr) dest->reach();
    // A link that may not be followed is looked at itself: it is replaced below, never resolved
    // (the kernel may refuse to resolve it anyway, as with fs.protected_symlinks = 1).
    if (dest == nullptr || dest->status(&dst_st, dest->may_follow_link()) != 0) {
        if (dest == nullptr || errno != ENOENT) {
            say("CP: can't stat dest");
            return -1;
        }
    } else {
        if (dst_st.st_dev == src_st.st_dev && dst_st.st_ino == src_st.st_ino) {
            say("CP: source & dest can't be the same");
            return -1;
        }
        present = true;
    }

    if (!S_ISREG(src_st.st_mode)) return 0;  // devices, pipes, sockets: nothing to copy

    if (!src) {
        say("CP: src fd open error");
        return -1;
    }

    const mode_t mode = src_st.st_mode & kPermissionBits;
    int flags = kOpenAbsent;
    if (present) {
        flags = kOpenPresent;
        // A refused link fails this open and is then replaced by a new file below.
        if (!dest->may_follow_link()) flags |= O_NOFOLLOW;
    }
    isomount::copy::checked(isomount::copy::Checked::destination);
    isomount::Fd dst(dest->open(flags, mode));
    if (!dst) {
        // The existing entry may be one we cannot write but may remove (or a link we refused);
        // a new file in its place gets the source's permission bits.
        if (dest->unlink() != 0) {
            src.reset();
            say("CP: dest file exist and can't remove");
            return -1;
        }
        dst.reset(dest->open(kOpenAbsent, mode));
        if (!dst) {
            src.reset();
            say("CP: dest fd open error");
            return -1;
        }
    }

    bool failed = false;
    if (isomount::copy::copy_fd(src.get(), dst.get(), 0) == -1) {
        say("CP: file copy error");
        failed = true;
    }
    // close() reports late write errors (e.g. on network file systems), so its result counts.
    if (::close(dst.release()) != 0) {
        say("CP: can't close dest fd");
        failed = true;
    }
    return failed ? -1 : 0;
}

}  // namespace

namespace isomount::copy {

int copy_path(const char *source, const char *dest) noexcept {
    if (dest == nullptr) return copy_to(source, nullptr);
    isomount::copy::Place place(dest);
    return copy_to(source, &place);
}

int copy_into(const char *source, const char *dest) noexcept {
    struct stat st;
    if (::lstat(source, &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return -1;

    char src_path[isomount::copy::kPathBuf];
    char target[isomount::copy::kPathBuf];
    if (!isomount::copy_text(src_path, source) || !isomount::copy_text(target, dest)) return -1;

    const char *src_last = last_component(src_path);
    // Equal last components: the destination is the file to write, even when it is a directory
    // (copy_file then refuses it).
    if (std::strcmp(src_last, last_component(target)) == 0) return copy_path(src_path, target);

    // The directory test looks through a last link only where following it is safe; elsewhere at
    // the link itself, so that it is taken as the file to write (and replaced). The directory that
    // passes the test is the one the copy goes into.
    isomount::copy::Place place(dest);
    place.reach();
    struct stat dst_st;
    isomount::Fd dir;
    const int looked = place.status_held(&dst_st, place.may_follow_link(), &dir);
    isomount::copy::checked(isomount::copy::Checked::destination);
    if (looked != 0) {
        if (errno != ENOENT) return -1;
    } else if (S_ISDIR(dst_st.st_mode)) {
        if (join_path(dest, src_last, target) < 0) return -1;
        if (!dir) return copy_path(src_path, target);
        isomount::copy::Place into(std::move(dir), src_last);
        return copy_to(src_path, &into);
    }
    return copy_to(src_path, &place);
}

}  // namespace isomount::copy
