// Loading, committing and merging share configurations (internal interface for the share
// operations), and the seams the store's tests and fuzz target use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "common/raii.hpp"
#include "isomount.h"
#include "store/shares.hpp"

namespace isomount {

// Rewrites every volume's configuration from `shares` (store_volume for indices 0 to 3, each
// tried), then runs "sync". True when every volume holds its new configuration (or needed none);
// false with the reason in last_error() when one could not be stored, and that volume keeps its
// old file whole. A volume is written only while the volume table reads whole and the volume is
// served (store::VolumeStates); one that is not fails the commit when the
// shares hold records for it, before anything is written, and is left alone otherwise.
bool commit_shares(const ShareSource &shares) noexcept;
class ShareTable;
namespace store {
// What a commit achieved: every changed file stored and read back; a failure (the old files kept
// where not stored); or files handed to the hidden-data store that could not be read back, so
// that the change is stored as far as anyone can tell, but not confirmed.
enum class Commit { stored, failed, unconfirmed };
}  // namespace store
// The commit of a share operation: writes only the files that hold a record the operation
// changed (ShareTable::volume_changed), each of a volume whose records the load of `table` read
// (ShareTable::loaded), and only while the volume table reads as it did at the load and each
// file the load read is still that file; then reads every stored file back.
// The reason of a failure is in last_error().
store::Commit commit_table(const ShareTable &table) noexcept;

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
// isoMount_volume_info on an `info` its caller may pass as NULL.
int volume_info(int n, isoMountVolumeInfo *info) noexcept;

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
// What store_volume found: `checked` once the file (of identity `file`) holds the volume's bytes,
// `unconfirmed` when the store took the file but it could not be read back.
struct StoreResult {
    bool checked = false;
    bool unconfirmed = false;
    struct stat file {};
};
bool store_volume(const ShareSource &shares, int index, const VolumeStates *volumes = nullptr,
                  StoreResult *result = nullptr) noexcept;

// The digest the volume table's readings are compared by (64-bit FNV-1a).
std::uint64_t text_digest(const std::string &text) noexcept;

// The volumes of the volume table and which of them are served. A volume is away when its
// directory is missing (or is no directory), or when it is not a mount point while another
// listed volume is one and it holds no configuration file: its disk is not mounted (yet), and the
// directory shows the bare filesystem below it. A volume is untrusted when its directory, its
// hidden data directories or its record file fail the rule of files root trusts (root-owned, not
// writable by group or others, reached without a link); a duplicate when its directory is the
// same directory (device and inode) as a volume listed before it. The records of a volume that
// is not served are not loaded, nothing is stored on it, and no mount of its images may be taken
// for one that no record names.
//
// The volume table is read once, whole, and twice compared (size, identity and bytes): a table
// that is missing, empty or changes while it is read is not whole, and nothing may be stored
// from a load that used it.
struct VolumeStates {
    bool table_read = false;   // "/etc/shared_name" could be opened
    bool table_whole = false;  // ... and was read whole and consistently
    char table_error[256] = {};
    std::uint64_t table_digest = 0;  // of the table's bytes, to tell a later reading from this one
    bool listed[ISOMOUNT_VOLUME_COUNT] = {};
    bool away[ISOMOUNT_VOLUME_COUNT] = {};
    bool untrusted[ISOMOUNT_VOLUME_COUNT] = {};
    int same_as[ISOMOUNT_VOLUME_COUNT] = {-1, -1, -1, -1};  // a duplicate: the index of the first
    char path[ISOMOUNT_VOLUME_COUNT][kVolumePathSize] = {};  // volume n at index n - 1
    // Why a listed volume is not served, with the fix; "" for one that is.
    char why[ISOMOUNT_VOLUME_COUNT][768] = {};
    bool any_away() const noexcept;
    // Listed, present, trusted and no duplicate: its records are read and written.
    bool served(int i) const noexcept {
        return listed[i] && !away[i] && !untrusted[i] && same_as[i] < 0;
    }
    // True when `path` lies below the directory of a listed volume that is present (the path as
    // given, or where its links lead).
    bool on_present_volume(const char *path) const noexcept;
};
// Without `check_trust` nobody is untrusted: the load and the commit check the volumes they read
// and write themselves, on the descriptors they then use.
VolumeStates volume_states(bool check_trust = true) noexcept;

// The rule of files root trusts on a present volume: its directory, the record file the
// platform names (or, while it names none, each hidden data directory that exists). False with
// the reason and the fix in `why` when the rule fails.
bool volume_trusted(const char *volume, char *why, std::size_t size) noexcept;

// The volume table's bytes as volume_states() reads them: whole and consistently, or false with
// the reason in `error` (`size` bytes).
bool read_volume_table(std::string *bytes, bool *opened, char *error, std::size_t size) noexcept;

// Opens `target` (`root` itself, or a path below it) by the rule for files root trusts: the
// root's directory, then every component below it without following a link, each owned by root
// and not writable by group or others (a directory when `directory` or not the last component).
// The descriptor of `target`; an empty one otherwise, with the reason and the fix in `why` when
// the rule fails, with `why` empty (errno says why) when something on the way is missing or
// cannot be opened.
Fd open_trusted(const char *root, const char *target, bool directory, char *why, std::size_t size) noexcept;

// The path of the volume's current configuration file when one stands there but cannot be read
// as a configuration (or is no regular file); empty when there is none or it reads well.
CPtr<char> unreadable_config(const char *volume_path) noexcept;

}  // namespace store
}  // namespace isomount
