// Health of the shares' mounts: what the kernel has mounted below "/mnt/isoMount/", read from the
// mount table of this process, compared with the share records. The readers take their sources as
// parameters so that tests can feed captured tables and a fake "/sys/block".
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "isomount.h"
#include "ops/ops.hpp"
#include "store/store.hpp"

namespace isomount::ops {

// One line of a mountinfo table: the mount point and the source, unescaped.
struct KernelMount {
    std::string mount_point;
    std::string source;
};

// Reads a mountinfo table ("/proc/self/mountinfo" format) in its order. False when the stream is
// missing or a read fails; lines that are not mountinfo lines are skipped. May throw bad_alloc.
bool read_mountinfo(std::FILE *in, std::vector<KernelMount> &out);

// The kernel writes blanks, tabs, newlines and backslashes of mount paths as \ooo (octal).
std::string unescape_mount_field(const std::string &field);

// What a mount's source tells about where its data comes from. For a loop device "/dev/loopN",
// the backing file as `sys_block` + "loopN/loop/backing_file" names it and, when the device can be
// asked, the device and inode of that file; for any other source, the source itself.
struct MountOrigin {
    std::string text;       // backing file (or the source); "" for a loop device without one
    bool loop = false;
    bool have_id = false;   // dev/ino below are the backing file's
    unsigned long long dev = 0;
    unsigned long long ino = 0;
};
MountOrigin mount_origin(const std::string &source, const char *sys_block);

// True when the origin is the image `path` (same file, or the same text where the file cannot be
// identified).
bool origin_is_image(const MountOrigin &origin, const char *path);

// What the load tells the health check beside the list: the records it left out because their
// names are taken (reported as ISOMOUNT_STATE_DUPLICATE after the list's records), and the
// volumes, so that a mount whose image may lie on an away volume is not called an orphan.
struct HealthContext {
    std::vector<const Share *> duplicates;
    const store::VolumeStates *volumes = nullptr;
};

// The state an image's check gives when nothing is mounted: ISOMOUNT_STATE_NOT_MOUNTED when an
// add would take it, else the state that says why not (missing, unreadable, a link, no regular
// file, on no volume, inside a share).
int state_of_image(const ImageCheck &image) noexcept;

// The health report of `list` against `mounts`, with loop devices looked up below `sys_block`.
// NULL without memory. The entries' action fields are ISOMOUNT_ACTION_NONE.
isoMountHealth *health_report(const isoMountList &list, const std::vector<KernelMount> &mounts,
                              const char *sys_block, const HealthContext &context = {}) noexcept;

// The kernel's mount table of this process; false when it cannot be read.
bool kernel_mounts(std::vector<KernelMount> &out) noexcept;

// Recounts a report's problems and failures from its entries.
void recount(isoMountHealth &report) noexcept;

}  // namespace isomount::ops
