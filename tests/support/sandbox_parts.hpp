// Pieces of the sandbox's entry that sandbox_entry.cpp calls in order (see enter()): a private PID
// namespace, the source and build trees kept visible when they live under /tmp or /mnt, and the ISO 9660
// mount helper where the kernel lacks the filesystem.
#pragma once

#include <string>
#include <vector>

namespace sandbox::parts {

// Moves the program into a private PID namespace: the calling process stays behind as a waiter
// and returns only in the process that runs the tests. When that process ends, however it ends,
// the namespace's first process ends too and the kernel kills whatever is left in it (FUSE
// daemons above all), so nothing outlives the test program. Call after unshare(CLONE_NEWNS) and
// before any mount the program makes; mounts a /proc of the new namespace.
void enter_pid_namespace();

// Opens the source and build trees that lie below /tmp or /mnt before a tmpfs hides them.
void hold_hidden_trees();
// Binds them back, read-only, at their own paths on the sandbox's tmpfs.
void put_trees_back();
// Names directly below `root` ("/tmp" or "/mnt") that lead to a kept tree; a reset must never
// remove them.
std::vector<std::string> kept_entries(const std::string &root);
// True for a kept tree and anything below it: a reset never unmounts it.
bool is_kept(const std::string &path);

// Reads the mount helper while the source tree is visible.
void read_iso_helper();
// Installs it as mount.iso9660 and mount.udf (each only when /proc/filesystems lacks that
// filesystem) by an overlay over the system's sbin directory, staged in `stage_dir`, which may
// go away afterwards. Returns the helper names installed.
std::vector<std::string> install_iso_helper(const std::string &stage_dir);

}  // namespace sandbox::parts
