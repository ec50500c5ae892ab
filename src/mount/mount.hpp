// Mount engine internals shared with the share operations.
#pragma once

namespace isomount::mount {

// True when a filesystem is mounted on `dir` (per the kernel's mount table; when that cannot be
// read, when dir's device differs from its parent's).
bool still_mounted(const char *dir) noexcept;

// Runs "rm -rf <escaped dir>" only when nothing is mounted on `dir`; never runs a command line
// that was cut or whose escaping failed. True when the removal command ran.
bool remove_dir_if_unmounted(const char *dir) noexcept;

}  // namespace isomount::mount
