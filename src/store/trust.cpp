// The rule for files root trusts: a record file, and every directory from its volume's root down
// to it, must be owned by root and writable by nobody else, and no link may stand on the way. A
// user who owns a folder on the way could otherwise move root's record file aside and put one of
// their own in its place, which root would then mount and publish. The walk goes by descriptors
// (each component opened below the one before, without following a link, and looked at with
// fstat), so what is checked is what is then read.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/raii.hpp"
#include "common/text.hpp"
#include "common/volume_path.hpp"
#include "store/store.hpp"

namespace isomount::store {
namespace {

// Fails the rule for the object at `fd` (shown as `shown`) with the reason and the fix in `why`.
bool object_trusted(int fd, const std::string &shown, char *why, std::size_t size) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        format_text(why, size, "%s cannot be looked at: %s", shown.c_str(), std::strerror(errno));
        return false;
    }
    if (st.st_uid != 0) {
        format_text(why, size, "%s is owned by uid %u, not by root (fix: chown root %s)", shown.c_str(),
                    static_cast<unsigned>(st.st_uid), shown.c_str());
        return false;
    }
    // A root-owned sticky directory (as /tmp) lets nobody else rename or remove root's entries:
    // passing through it is as safe as through one only root writes.
    const bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_dir) {
        format_text(why, size, "%s is writable by group or others (mode %04o; fix: chmod go-w %s)", shown.c_str(),
                    static_cast<unsigned>(st.st_mode & 07777), shown.c_str());
        return false;
    }
    return true;
}

}  // namespace

Fd open_trusted(const char *root, const char *target, bool directory, char *why, std::size_t size) noexcept {
    why[0] = '\0';
    // A hidden data location outside the volume (a hidden partition) is walked from "/".
    if (!path_on_volume(target, root)) root = "/";
    if (target[0] != '/') {
        format_text(why, size, "%s is no absolute path", target);
        errno = EINVAL;
        return Fd();
    }
    try {
        std::string shown = root;
        while (!shown.empty() && shown.back() == '/') shown.pop_back();
        // The volume's own directory may be an administrator's link to where its disk is mounted;
        // two volumes that are one directory are told apart by device and inode elsewhere.
        Fd at(::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!at) return Fd();
        if (!object_trusted(at.get(), shown.empty() ? std::string("/") : shown, why, size)) return Fd();
        const std::string rest(target + shown.size());
        std::size_t pos = 0;
        while (pos < rest.size()) {
            while (pos < rest.size() && rest[pos] == '/') ++pos;
            if (pos >= rest.size()) break;
            const std::size_t end = rest.find('/', pos);
            const std::string name = rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? rest.size() : end;
            const bool last = rest.find_first_not_of('/', pos) == std::string::npos;
            shown += "/" + name;
            if (name == "..") {
                format_text(why, size, "%s climbs out of its folder", shown.c_str());
                errno = EINVAL;
                return Fd();
            }
            const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (!last || directory ? O_DIRECTORY : O_NONBLOCK);
            Fd next(::openat(at.get(), name.c_str(), flags));
            if (!next) {
                const int err = errno;
                struct stat st {};
                if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    format_text(why, size,
                                "%s is a symbolic link (root reads no record through a link; fix: put a "
                                "root-owned %s in its place)",
                                shown.c_str(), !last || directory ? "directory" : "file");
                errno = err;
                return Fd();
            }
            if (!object_trusted(next.get(), shown, why, size)) return Fd();
            at = std::move(next);
        }
        return at;
    } catch (...) {
        errno = ENOMEM;
        return Fd();
    }
}

}  // namespace isomount::store
