// Loading, committing and merging share configurations (internal interface for the share
// operations), and the seams the store's tests and fuzz target use.
#pragma once

#include <cstddef>
#include <cstdio>

#include "common/raii.hpp"
#include "isomount.h"
#include "store/shares.hpp"

namespace isomount {

// Rewrites every volume's configuration from `list` (store_volume for indices 0 to 3, each
// tried), then runs "sync". True when every volume holds its new configuration (or needed none);
// false with the reason in last_error() when one could not be stored, and that volume keeps its
// old file whole. A NULL list does nothing and gives false.
bool isoMount_commit(isoMountList *list) noexcept;
// The same for any holder of the shares.
bool commit_shares(const ShareSource &shares) noexcept;
// isoMount__getInfo: every share loaded (load_shares) and made a record of a new list; nullptr
// without memory.
isoMountList *load_list() noexcept;

namespace store {

// Width of the volume-path buffer of the loader and the merge, terminator included.
inline constexpr std::size_t kVolumePathSize = 32;

// The lookup of isVolumeExist on an open shared-name stream: finds the first line holding
// "Volume_<n> = " and writes "/mnt/HD/" + the rest of that line into `volume_path`. Returns 1
// when found, 0 when not listed. A line longer than the 4096-byte line buffer is skipped whole (a
// piece of it is not a line of the file); a found line whose volume path would not fit
// kVolumePathSize bytes counts as not listed. `volume_path` is written only on 1.
int find_volume(std::FILE *in, int n, char *volume_path) noexcept;
// isVolumeExist: find_volume on "/etc/shared_name" (-1, with a line saying so, when it cannot be
// read).
int volume_exists(int n, char *volume_path) noexcept;
// isoMount_volume_away: 1 when volume n (1 to 4) is listed and away, 0 when listed and present,
// -1 otherwise.
int volume_away(int n) noexcept;

// removeConfigFileinHidden, isoMount_unreadable_config, merge_ads_local_iso_xml and
// isoMount_usagestat (on a list its caller checked for NULL).
void remove_config_files() noexcept;
char *unreadable_config_of(int n) noexcept;
int merge_old_files() noexcept;
int report_share_usage(const isoMountList *list) noexcept;

// Stores the configuration of volume index `index` (0 to 3) from `shares`, never deleting before
// the new file is stored: when the stored bytes would not change, nothing is written; otherwise
// the file is written whole into a private temporary directory, handed to the hidden-data store,
// found again with getDataLocationByVolume and compared byte for byte; only then are copies in
// the volume's other hidden directories removed. A volume whose current file cannot be read is
// kept as it is (false when the list holds shares for it). A missing mount point stores nothing,
// and nor does a volume that is away (false when the list holds shares for it). `volumes` is the
// caller's look at the volumes (nullptr: looked at here).
struct VolumeStates;
bool store_volume(const ShareSource &shares, int index, const VolumeStates *volumes = nullptr) noexcept;

// The volumes of the volume table and which of them are away. A volume is away when its
// directory is missing (or is no directory), or when it is not a mount point while another
// listed volume is one and it holds no configuration file: its disk is not mounted (yet), and the
// directory shows the bare filesystem below it. An away volume's shares are not loaded, so nothing is stored on it and no
// mount of its images may be taken for one that no record names.
struct VolumeStates {
    bool table_read = false;  // "/etc/shared_name" could be opened
    bool listed[ISOMOUNT_VOLUME_COUNT] = {};
    bool away[ISOMOUNT_VOLUME_COUNT] = {};
    char path[ISOMOUNT_VOLUME_COUNT][kVolumePathSize] = {};  // volume n at index n - 1
    bool any_away() const noexcept;
    // True when `path` lies below the directory of a listed volume that is present (the path as
    // given, or where its links lead).
    bool on_present_volume(const char *path) const noexcept;
};
VolumeStates volume_states() noexcept;

// The path of the volume's current configuration file when one stands there but cannot be read
// as a configuration (or is no regular file); empty when there is none or it reads well.
CPtr<char> unreadable_config(const char *volume_path) noexcept;

}  // namespace store
}  // namespace isomount
