// Path utilities: moving a path onto a chosen data volume, and translating between a mounted
// device and its mount directory.
#include <cstring>
#include <mntent.h>

#include "isomount.h"
#include "common/paths.hpp"
#include "common/raii.hpp"
#include "common/switches.hpp"
#include "common/text.hpp"
#include "sysinfo/sysinfo.hpp"

namespace isomount::sysinfo {
namespace {

// The caller's buffers are path fields: a result must fit in them with its terminator.
constexpr std::size_t kPathSize = ISOMOUNT_PATH_SIZE;

// "/mnt/HD_a4/..." -> "<volume>/...": the hidden partition's 10-byte directory is replaced by
// the volume's mount point. A result that would not fit the buffer leaves the path as it was.
void move_hidden_path(char *path, const char *volume) noexcept {
    constexpr std::size_t kHiddenDirLen = 10;  // "/mnt/HD_a4"
    // "/mnt/HD_" and one or two more bytes name no hidden partition; there is no rest to keep.
    const std::size_t len = bounded_len(path, kPathSize);
    if (len < kHiddenDirLen || len >= kPathSize) return;
    char work[kPathSize];
    if (!format_text(work, sizeof work, "%s%s", volume, path + kHiddenDirLen)) return;
    std::memcpy(path, work, std::strlen(work) + 1);
}

// Overwrites the volume part of "/mnt/HD/HD_x2/..." in place; the rest stays. A shorter path
// has no rest: it becomes the mount point itself, terminated.
void replace_volume_prefix(char *path, const char *volume) noexcept {
    const std::size_t n = std::strlen(volume);
    const bool shorter = bounded_len(path, n) < n;
    std::memcpy(path, volume, n);
    if (shorter) path[n] = '\0';
}

// Copies a field of a mount-table entry; a text that would not fit leaves `out` untouched.
int copy_whole(char *out, const char *text) noexcept {
    if (bounded_len(text, kPathSize) >= kPathSize) return 0;
    copy_text(out, kPathSize, text);
    return 1;
}

}  // namespace

char *put_on_volume(char *path, int index) noexcept {
    const char *volume = volume_point(index);
    if (volume == nullptr) return path;
    if (std::strncmp(path, "/mnt/HD_", 8) == 0)
        move_hidden_path(path, volume);
    else
        replace_volume_prefix(path, volume);
    return path;
}

int mount_other_side(const char *name, char *out) noexcept {
    MntPtr table(setmntent(paths::kProcMounts, "re"));
    if (!table) return 0;
    // getmntent_r with our own buffer: the library must not disturb a getmntent loop of the
    // program that loaded it, and a long entry is read whole rather than cut at a small buffer.
    mntent entry;
    char strings[3 * ISOMOUNT_PATH_SIZE];
    while (getmntent_r(table.get(), &entry, strings, sizeof strings) != nullptr) {
        // The image-backed system filesystem and proc are never what a caller asks about.
        if (std::strcmp(entry.mnt_fsname, "/usr/local/tmp/image.cfs") == 0 ||
            std::strcmp(entry.mnt_fsname, "proc") == 0)
            continue;
        if (std::strcmp(entry.mnt_fsname, name) == 0) return copy_whole(out, entry.mnt_dir);
        if (std::strcmp(entry.mnt_dir, name) == 0) return copy_whole(out, entry.mnt_fsname);
    }
    return 0;
}

}  // namespace isomount::sysinfo
