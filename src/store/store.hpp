// Loading, committing and merging share configurations (internal interface for the share
// operations), and the seams the store's tests and fuzz target use.
#pragma once

#include <cstddef>
#include <cstdio>

#include "isomount.h"

namespace isomount {

// Rewrites every volume's configuration from `list`: removes every current file
// (removeConfigFileinHidden), then for volume indices 0 to 3 writes the temporary file, stores it
// where the file and the mount point exist and deletes it, then runs "sync".
// A NULL list does nothing: it would otherwise wipe every volume's configuration.
void isoMount_commit(isoMountList *list) noexcept;

namespace store {

// Width of the volume-path buffer of the loader and the merge, terminator included.
inline constexpr std::size_t kVolumePathSize = 32;

// The lookup of isVolumeExist on an open shared-name stream: finds the first line holding
// "Volume_<n> = " and writes "/mnt/HD/" + the rest of that line into `volume_path`. Returns 1
// when found, 0 when not listed. A line longer than the 4096-byte line buffer is skipped whole (a
// piece of it is not a line of the file); a found line whose volume path would not fit
// kVolumePathSize bytes counts as not listed. `volume_path` is written only on 1.
int find_volume(std::FILE *in, int n, char *volume_path) noexcept;

// True for a regular file (not a link to one) owned by our effective user: what may be handed to
// the store from the shared temporary directory.
bool is_own_regular_file(const char *path) noexcept;

// Writes the temporary file for volume index `index` (0 to 3) from `list`, hands it to the
// hidden-data store when it is our own regular file and the volume mount point exists, and
// deletes it in every case. The store's result is not examined.
void store_volume(isoMountList *list, int index) noexcept;

}  // namespace store
}  // namespace isomount
