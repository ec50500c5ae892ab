// The staging place of the verified mount. The mount tool opens the image by its path, and a user
// who owns a folder on that path can swap in a link to a root-only image at any moment. Checking
// the mount afterwards on the share's own directory is too late: a process of that user waiting
// inside the directory reads the wrong disc before the check takes it down. So the image is
// mounted where nobody but root can enter, and only a verified mount is moved into place.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/debug.hpp"
#include "common/last_error.hpp"
#include "common/paths.hpp"
#include "mount/mount.hpp"

namespace isomount::mount {
namespace {

// `dir` exists (made with mode 0700 when missing) as a directory itself, owned by root, that
// neither group nor others may enter or change. False with the reason in last_error().
bool root_only_dir(const char *dir) noexcept {
    if (::mkdir(dir, 0700) != 0 && errno != EEXIST) {
        set_last_error("the staging directory %s cannot be made: %s", dir, std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::lstat(dir, &st) != 0) {
        set_last_error("the staging directory %s cannot be examined: %s", dir, std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
        set_last_error("%s is not a directory of root's that only root may enter (mode 0700): no image is "
                       "mounted until it is",
                       dir);
        return false;
    }
    return true;
}

// The staging root as a mount of its own whose propagation is private: bound onto itself the
// first time in this mount namespace, then marked private (which a later call repeats at no cost).
bool private_staging_root() noexcept {
    // The lock directory is there once the operation lock is held; its own checks are the lock's.
    if (::mkdir(paths::kLockDir, 0700) != 0 && errno != EEXIST) {
        set_last_error("%s cannot be made: %s", paths::kLockDir, std::strerror(errno));
        return false;
    }
    if (!root_only_dir(paths::kStagingDir)) return false;
    if (!still_mounted(paths::kStagingDir) &&
        ::mount(paths::kStagingDir, paths::kStagingDir, nullptr, MS_BIND, nullptr) != 0) {
        set_last_error("the staging directory %s cannot be made a mount of its own: %s", paths::kStagingDir,
                       std::strerror(errno));
        return false;
    }
    if (::mount(nullptr, paths::kStagingDir, nullptr, MS_PRIVATE, nullptr) != 0) {
        set_last_error("the staging directory %s cannot be made private: %s", paths::kStagingDir,
                       std::strerror(errno));
        return false;
    }
    return true;
}

// Takes down every mount stacked on `dir` (detached when busy) and removes the directory.
bool take_down_dir(const char *dir) noexcept {
    for (int i = 0; i < 16 && still_mounted(dir); ++i)
        if (::umount2(dir, UMOUNT_NOFOLLOW) != 0) ::umount2(dir, UMOUNT_NOFOLLOW | MNT_DETACH);
    if (::rmdir(dir) == 0 || errno == ENOENT) return true;
    dbg("staging directory %s stays: %s\n", dir, std::strerror(errno));
    return false;
}

}  // namespace

bool clear_staging() noexcept {
    DIR *d = ::opendir(paths::kStagingDir);
    if (d == nullptr) return errno == ENOENT;
    bool all = true;
    while (const dirent *e = ::readdir(d)) {
        if (std::strncmp(e->d_name, "mount.", 6) != 0) continue;
        char dir[256];
        if (std::snprintf(dir, sizeof dir, "%s/%s", paths::kStagingDir, e->d_name) >= static_cast<int>(sizeof dir))
            continue;
        dbg("taking down the left-over staged mount %s\n", dir);
        all = take_down_dir(dir) && all;
    }
    ::closedir(d);
    return all;
}

bool StagedMount::make() noexcept {
    take_down();
    if (!private_staging_root()) return false;
    // What a killed operation left holds a loop device and its image open.
    clear_staging();
    char name[64];
    std::snprintf(name, sizeof name, "%s", paths::kStagingTemplate);
    if (::mkdtemp(name) == nullptr) {
        set_last_error("no staging directory can be made in %s: %s", paths::kStagingDir, std::strerror(errno));
        return false;
    }
    try {
        path_ = name;
    } catch (...) {
        ::rmdir(name);
        set_last_error("no memory for the staging directory");
        return false;
    }
    return true;
}

bool StagedMount::move_to(const char *dir) noexcept {
    // The share's directory lies in /mnt/isoMount, which only root may change, and was checked to
    // be a directory itself that nothing is mounted on.
    if (::mount(path(), dir, nullptr, MS_MOVE, nullptr) != 0) {
        set_last_error("the verified mount cannot be moved from %s onto '%s': %s", path(), dir, std::strerror(errno));
        return false;
    }
    dbg("moved the verified mount onto %s\n", dir);
    return true;
}

void StagedMount::take_down() noexcept {
    if (path_.empty()) return;
    take_down_dir(path());
    path_.clear();
}

StagedMount::~StagedMount() { take_down(); }

}  // namespace isomount::mount
