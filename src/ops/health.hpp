// Health of the shares' mounts: what the kernel has mounted below "/mnt/isoMount/", read from the
// mount table of this process, compared with the share records. The readers take their sources as
// parameters so that tests can feed captured tables and a fake "/sys/block".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/mount_origin.hpp"
#include "isomount.h"
#include "ops/ops.hpp"
#include "store/store.hpp"

namespace isomount::ops {

// The mount table's reading and a mount's origin live in common/mount_origin.hpp (cifsconf reads
// them too); the health check uses them by their names here.
using isomount::KernelMount;
using isomount::MountOrigin;
using isomount::mount_origin;
using isomount::origin_is_image;
using isomount::read_mountinfo;
using isomount::unescape_mount_field;

// The state an image's check gives when nothing is mounted: ISOMOUNT_STATE_NOT_MOUNTED when an
// add would take it, else the state that says why not (missing, unreadable, a link, no regular
// file, on no volume, inside a share).
int state_of_image(const ImageCheck &image) noexcept;

// One entry of a health check: a share or an orphan mount, its texts held at their length. The
// published report holds the same in fixed fields of 12.8 KB an entry, which at tens of thousands
// of shares is more than the device's memory; the check itself never needs that.
struct StatusEntry {
    std::string name;        // "" for an orphan
    std::string path;        // "" for an orphan
    std::string mount_path;
    std::string source;      // what is mounted there now; "" when nothing is
    std::int32_t state = ISOMOUNT_STATE_MOUNTED;
    std::int32_t action = ISOMOUNT_ACTION_NONE;
    std::int32_t mount_result = 0;
    std::int32_t sys_errno = 0;
};

// A health check: first the `shares` entries of share records (the shares a load hands out, in
// its order, then the records left out because their name is taken, ISOMOUNT_STATE_DUPLICATE),
// then the orphan mounts.
struct HealthWalk {
    std::vector<StatusEntry> entries;
    std::size_t shares = 0;
    std::int32_t problems = 0;  // entries whose state is neither MOUNTED nor UNMOUNTED
    std::int32_t failed = 0;    // entries whose action is ISOMOUNT_ACTION_FAILED
    void recount() noexcept;
};

// Checks every share of `table` against `mounts`, with loop devices looked up below `sys_block`.
// `volumes` (may be null) tells a mount whose image may lie on an away volume from an orphan.
// Every action is ISOMOUNT_ACTION_NONE. False without memory.
bool health_walk(const ShareTable &table, const std::vector<KernelMount> &mounts, const char *sys_block,
                 const store::VolumeStates *volumes, HealthWalk &out) noexcept;

// Loads every share and checks it against the kernel's mount table of this process and, with
// `publication`, what the SMB service is told to serve against the records (compare_publication).
// Takes no lock and changes nothing. False without memory, or when the mount table cannot be read.
bool check_health(HealthWalk &out, bool publication = false) noexcept;

// Marks the share entries of `walk` (made from `table`) that the include `include` publishes wider
// than their records (ISOMOUNT_STATE_PUBLISHED_WIDER), and the mounted, available ones it does not
// publish (ISOMOUNT_STATE_NOT_PUBLISHED); adds an entry for each published share no record names,
// or one for an include that cannot be read (ISOMOUNT_STATE_PUBLISHED_UNRECORDED). A missing
// include serves nothing and is compared with nothing. False without memory.
bool compare_publication(const ShareTable &table, const char *include, HealthWalk &walk) noexcept;

// compare_publication against the records as stored now and the include cifsconf writes.
bool check_publication(HealthWalk &walk) noexcept;

// What a restore tells its caller on the way: `checked` once the check is made and before
// anything is mounted (false ends the restore with nothing done, e.g. without memory for the
// caller's own report), and `step` after each share mounted (or failed) and each orphan taken
// down (or not), with the entry's index.
class RestoreSteps {
  public:
    virtual bool checked(const HealthWalk &walk) noexcept = 0;
    virtual void step(std::int32_t done, std::int32_t total, std::size_t index, const HealthWalk &walk) noexcept = 0;

  protected:
    ~RestoreSteps() = default;
};

// Under the operation lock: checks every share, mounts again each that needs it and (with
// ISOMOUNT_RESTORE_UNMOUNT_ORPHANS) takes the orphan mounts down. False, with the reason in
// last_error(), when the lock could not be had or the check failed; false too when
// `steps.checked` refused. Nothing is done in those cases.
bool restore_health(int flags, HealthWalk &walk, RestoreSteps &steps) noexcept;

// The kernel's mount table of this process; false when it cannot be read.
bool kernel_mounts(std::vector<KernelMount> &out) noexcept;

// The reports the exported health check and restore hand out, made from one walk each: the
// published one (12.8 KB an entry; NULL as isoMount__healthCheck and isoMount__restore say) and
// the lean one of views. Each is released by its own free function; NULL is ignored.
isoMountHealth *health_report() noexcept;
isoMountHealth *restore_report(int flags, isoMountRestoreProgress progress, void *context) noexcept;
void free_health_report(isoMountHealth *report) noexcept;
isoMountStatusReport *status_report() noexcept;
isoMountStatusReport *status_restore_report(int flags, isoMountStatusProgress progress, void *context) noexcept;
void free_status_report(isoMountStatusReport *report) noexcept;

}  // namespace isomount::ops
