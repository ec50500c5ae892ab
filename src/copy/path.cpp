// Path helpers of the file copy: the last component of a path, the last byte of a text, joining
// a directory and a file name into a caller's buffer, and the destination entry reached through
// its directory, with the rule for following a destination link that lies in a world-writable
// directory.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "common/text.hpp"
#include "copy/copy.hpp"

namespace isomount::copy {
namespace {

CheckedHook g_checked_hook = nullptr;

// Copies text[0, len) into a PATH_MAX buffer; the caller checked that it fits.
void put(char (&buf)[PATH_MAX], const char *text, std::size_t len) noexcept {
    std::memcpy(buf, text, len);
    buf[len] = '\0';
}

bool out_of_resources(int err) noexcept { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// The length of `path` without its trailing slashes; a path of slashes only keeps one.
std::size_t without_trailing_slashes(const char *path, std::size_t len) noexcept {
    while (len > 1 && path[len - 1] == '/') --len;
    return len;
}

}  // namespace

void set_checked_hook_for_tests(CheckedHook hook) noexcept { g_checked_hook = hook; }

void checked(Checked stage) noexcept {
    if (g_checked_hook != nullptr) g_checked_hook(stage);
}

Place::Place(const char *path) noexcept : path_(path) {
    const std::size_t len = std::strlen(path);
    if (len >= PATH_MAX) {
        error_ = ENAMETOOLONG;  // what the kernel says of the whole path
        reached_ = true;
        return;
    }
    // Trailing slashes do not name a component of their own ("pub/link/" still names "link"
    // inside "pub"); the entry keeps them where the caller wrote them.
    const std::size_t end = without_trailing_slashes(path, len);
    if (end == 1 && path[0] == '/') {
        root_ = true;
        put(parent_, "/", 1);
        name_ = ".";
        put(bare_, ".", 1);
        return;
    }
    std::size_t slash = end;
    while (slash > 0 && path[slash - 1] != '/') --slash;
    if (slash == 0) {
        put(parent_, ".", 1);
    } else {
        put(parent_, path, without_trailing_slashes(path, slash));
    }
    name_ = path + slash;
    put(bare_, name_, end - slash);
}

Place::Place(Fd dir, const char *name) noexcept : dir_(std::move(dir)), reached_(true), path_(name), name_(name) {
    at_ = dir_.get();
    put(bare_, name, std::min(std::strlen(name), kPathBuf - 1));
}

void Place::reach() noexcept {
    if (reached_) return;
    reached_ = true;
    dir_.reset(::open(parent_, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir_) {
        at_ = dir_.get();
        return;
    }
    if (!out_of_resources(errno)) {
        error_ = errno;
        return;
    }
    at_ = AT_FDCWD;
    name_ = path_;
    put(bare_, path_, without_trailing_slashes(path_, std::strlen(path_)));
}

bool Place::unreachable() const noexcept {
    if (error_ == 0) return false;
    errno = error_;
    return true;
}

int Place::status(struct stat *st, bool follow) const noexcept {
    if (unreachable()) return -1;
    return follow ? ::fstatat(at_, name_, st, 0) : ::fstatat(at_, bare_, st, AT_SYMLINK_NOFOLLOW);
}

int Place::status_held(struct stat *st, bool follow, Fd *held) const noexcept {
    if (unreachable()) return -1;
    // O_PATH opens nothing of the file itself (no device is touched) and asks for no permission
    // on it, so it fails exactly where stat would.
    Fd fd(::openat(at_, follow ? name_ : bare_, O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!fd) return out_of_resources(errno) ? status(st, follow) : -1;
    if (::fstat(fd.get(), st) != 0) return -1;
    *held = std::move(fd);
    return 0;
}

int Place::open(int flags, mode_t mode) const noexcept {
    if (unreachable()) return -1;
    return ::openat(at_, name_, flags | O_CLOEXEC, mode);
}

int Place::unlink() const noexcept {
    if (unreachable()) return -1;
    return ::unlinkat(at_, name_, 0);
}

int Place::dir_status(struct stat *st) const noexcept {
    if (unreachable()) return -1;
    return at_ == AT_FDCWD ? ::stat(parent_, st) : ::fstat(at_, st);
}

bool Place::may_follow_link() const noexcept {
    if (root_) return true;  // the root is no link
    struct stat dst;
    if (dir_status(&dst) != 0) return false;
    if ((dst.st_mode & S_IWOTH) == 0) return true;
    // Anybody may rename another entry over the link in a world-writable directory without the
    // sticky bit, so nothing seen there now says what the path will name a moment later.
    if ((dst.st_mode & S_ISVTX) == 0) return false;
    struct stat lst;
    if (status(&lst, false) != 0 || !S_ISLNK(lst.st_mode)) return false;
    return lst.st_uid == ::geteuid() || lst.st_uid == dst.st_uid;
}

char *last_component(char *path) noexcept {
    char *slash = std::strrchr(path, '/');
    if (slash == nullptr) return path;
    if (slash == path) return path[1] == '\0' ? path : path + 1;  // "/" stays whole
    return slash + 1;  // empty when the path ends with "/"
}

char *ends_with_char(const char *text, int c) noexcept {
    if (*text == '\0') return nullptr;
    const char *last = text + std::strlen(text) - 1;
    // Compared as bytes, so that a byte above 0x7F matches whatever the signedness of char.
    if (static_cast<unsigned char>(*last) != static_cast<unsigned char>(c)) return nullptr;
    return const_cast<char *>(last);
}

int join_path(const char *dir, const char *file, char *out) noexcept {
    while (*file == '/') ++file;
    const char *sep = ends_with_char(dir, '/') != nullptr ? "" : "/";
    // Measured first, so that a join that does not fit leaves the buffer as it was.
    const std::size_t len = std::strlen(dir) + std::strlen(sep) + std::strlen(file);
    if (len >= kPathBuf) return -1;
    if (!format_text(out, kPathBuf, "%s%s%s", dir, sep, file)) return -1;
    return static_cast<int>(len);
}

}  // namespace isomount::copy
