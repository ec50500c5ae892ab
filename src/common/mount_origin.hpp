// The kernel's mount table as this process sees it, and where a mount's data comes from (a loop
// device's backing file, by its device and inode). The readers take their sources as parameters,
// so that tests can feed captured tables and a fake "/sys/block". Compiled into the library and
// into cifsconf, which checks what each share's directory serves with one reading of the table.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace isomount {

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

}  // namespace isomount
