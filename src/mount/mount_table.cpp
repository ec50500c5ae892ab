// Reading mount tables, deciding whether a directory is still a mount point, and removing a
// share's directory only when that cannot reach into a mounted filesystem.
//
// Two tables are in play. "/etc/mtab" is what the unmount consults to decide whether the caller's
// directory (spelled as that table spells it) is a share to unmount at all. Every confirmation of
// what really happened (a mount appeared, an unmount took effect, nothing is mounted inside a
// directory about to be removed) asks the kernel's table instead: on this platform's tools the
// text of a failed command does not always say so, and "/etc/mtab" may be a stale file.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "common/debug.hpp"
#include "common/paths.hpp"
#include "common/raii.hpp"
#include "common/text.hpp"
#include "isomount.h"
#include "mount/mount.hpp"
#include "platform/services.hpp"

namespace isomount::mount {

namespace {

// The kernel escapes blanks, tabs, newlines and backslashes of mount paths (four bytes each), so
// a line holding a 4095-byte device and a 4095-byte directory plus options stays below this.
constexpr int kMntLineSize = 64 * 1024;

bool lies_below(const char *entry, const char *dir, std::size_t dir_len) noexcept {
    if (std::strncmp(entry, dir, dir_len) != 0 || entry[dir_len] == '\0') return false;
    return entry[dir_len] == '/' || (dir_len > 0 && dir[dir_len - 1] == '/');
}

// Whether `dir` (links followed) is the root of a mount, asked of the kernel in one call: 1 yes,
// 0 no, -1 when it cannot tell (no such path, or a kernel without the attribute). Reading the
// whole mount table for that costs time in its number of mounts, and a restore of many shares
// asks once per share.
int mount_root_attribute(const char *dir) noexcept {
#ifdef STATX_ATTR_MOUNT_ROOT
    struct statx stx {};
    if (::statx(AT_FDCWD, dir, 0, STATX_TYPE, &stx) != 0) return -1;
    if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) return -1;
    return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? 1 : 0;
#else
    (void)dir;
    return -1;
#endif
}

}  // namespace

bool is_mount_point_by_device(const char *dir) noexcept {
    if (dir == nullptr) return false;
    struct stat self {};
    if (::stat(dir, &self) != 0 || !S_ISDIR(self.st_mode)) return false;
    char parent[PATH_MAX + 4];
    if (!format_text(parent, sizeof parent, "%s/..", dir)) return false;
    struct stat up {};
    if (::stat(parent, &up) != 0) return false;
    return self.st_dev != up.st_dev || self.st_ino == up.st_ino;
}

int count_mount_entries(std::FILE *table, const char *dir, bool below) noexcept {
    if (table == nullptr || dir == nullptr) return -1;
    CPtr<char> line(static_cast<char *>(std::malloc(kMntLineSize)));
    if (!line) return -1;
    const std::size_t dir_len = std::strlen(dir);
    int count = 0;
    struct mntent entry {};
    while (getmntent_r(table, &entry, line.get(), kMntLineSize) != nullptr) {
        const char *mp = entry.mnt_dir;
        if (mp == nullptr) continue;
        if (std::strcmp(mp, dir) == 0 || (below && lies_below(mp, dir, dir_len))) ++count;
    }
    return count;
}

int kernel_mount_count(const char *dir, bool below) noexcept {
    if (dir == nullptr) return -1;
    // Nothing mounted on the directory itself: no entry can name it.
    if (!below && mount_root_attribute(dir) == 0) return 0;
    // The kernel lists canonical paths; "/mnt/isoMount//x/" must count as "/mnt/isoMount/x".
    CPtr<char> canonical(::realpath(dir, nullptr));
    MntPtr table(setmntent(paths::kProcMounts, "re"));
    if (!table) return -1;
    return count_mount_entries(table.get(), canonical ? canonical.get() : dir, below);
}

bool still_mounted(const char *dir) noexcept {
    if (dir == nullptr || dir[0] == '\0') return false;
    if (const int root = mount_root_attribute(dir); root >= 0) return root == 1;
    const int n = kernel_mount_count(dir, false);
    if (n >= 0) return n > 0;
    return is_mount_point_by_device(dir);
}

bool safe_to_remove(const char *dir) noexcept {
    if (dir == nullptr || dir[0] == '\0') return false;
    // rm -rf would descend into anything mounted on or inside the directory.
    const int n = kernel_mount_count(dir, true);
    if (n >= 0) return n == 0;
    return !is_mount_point_by_device(dir);
}

bool remove_dir_if_unmounted(const char *dir) noexcept {
    // Only a directory itself is removed, never what a link in its place leads to.
    if (!is_plain_directory(dir)) {
        dbg("%s is a link or not a directory: not removed\n", dir ? dir : "(null)");
        return false;
    }
    if (!safe_to_remove(dir)) {
        dbg("%s is still mounted (or holds a mount): not removed\n", dir ? dir : "(null)");
        return false;
    }
    // No line buffer limits this command: the removal is never refused for the directory's length.
    ToolCommand rm;
    if (!build_command(rm, SIZE_MAX, {"rm", "-rf"}, {dir})) return false;
    run_program(rm.argv, rm.err);
    return true;
}

}  // namespace isomount::mount
