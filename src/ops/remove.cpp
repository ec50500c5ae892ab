// Removing shares: with their mount (refused while the unmount fails), or from the configuration
// alone.
#include <cstring>

#include "common/debug.hpp"
#include "common/last_error.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "isomount.h"
#include "mount/mount.hpp"
#include "ops/health.hpp"
#include "ops/ops.hpp"

namespace isomount::ops {
namespace {

// A delete whose record could not be stored without the share: the reason says what was done.
int not_stored(const char *name, bool unmounted, const Notice &notice) noexcept {
    char reason[1024];
    copy_text(reason, last_error());
    if (notice.unconfirmed)
        set_last_error("share '%s'%s: its record's removal was stored, but could not be confirmed: %s", name,
                       unmounted ? " was unmounted" : "", reason);
    else if (unmounted)
        set_last_error("share '%s' was unmounted, but its record could not be removed: %s", name, reason);
    else
        set_last_error("the record of share '%s' could not be removed: %s", name, reason);
    return ISOMOUNT_DEL_NOT_STORED;
}

// A delete whose unmount failed with `code`: the share stays registered.
int unmount_failed(const char *name, const char *dir, int code) noexcept {
    switch (code) {
    case ISOMOUNT_UMOUNT_NOT_MOUNTED:
        set_last_error_quietly("could not delete share '%s': '%s' is not mounted (or umount reported an invalid "
                               "block device); the share stays registered",
                               name, dir);
        break;
    case ISOMOUNT_MOUNT_BUSY:
        set_last_error_quietly("could not delete share '%s': '%s' is busy; the share stays registered", name, dir);
        break;
    default:
        set_last_error_quietly("could not delete share '%s': unmounting '%s' failed with code %d; the share stays "
                               "registered",
                               name, dir, code);
        break;
    }
    return code;
}

// The record of `records` whose image is what its directory shows now, when exactly one is;
// nullptr otherwise.
const Share *the_mounted_one(const std::vector<const Share *> &records) noexcept {
    std::vector<KernelMount> mounts;
    if (!kernel_mounts(mounts)) return nullptr;
    const Share *found = nullptr;
    try {
        for (const Share *r : records) {
            // The topmost mount of the directory is the last one listed.
            const KernelMount *top = nullptr;
            for (const KernelMount &m : mounts)
                if (m.mount_point == r->mount_path) top = &m;
            if (top == nullptr || !origin_is_image(mount_origin(top->source, paths::kSysBlock), r->path.c_str()))
                continue;
            if (found != nullptr) return nullptr;
            found = r;
        }
    } catch (...) {
        return nullptr;
    }
    return found;
}

// The one record of `name` that a delete takes out: the only one, or, when the name is recorded
// more than once, the one whose image is mounted (with its mount, as `with_mount` says); nullptr
// when there is none ("not find" in debug mode) or it cannot be told (the reason in last_error()).
const Share *record_to_delete(ShareTable &table, const char *name, bool with_mount, int *refused) noexcept {
    *refused = 0;
    if (!load_shares(&table)) {
        // Nothing to delete, as far as anything can be known.
        if (last_error()[0] == '\0') set_last_error_quietly("no memory to load the shares: nothing deleted");
        return nullptr;
    }
    std::vector<const Share *> records;
    try {
        records = table.all_named(name);
    } catch (...) {
        set_last_error("no memory to look for the records of share '%s'", name);
        *refused = ISOMOUNT_DEL_NOT_STORED;
        return nullptr;
    }
    if (records.empty()) {
        dbg("not find %s\n", name);
        say_not_found(name);
        return nullptr;
    }
    if (records.size() == 1) return records[0];
    if (with_mount)
        if (const Share *mounted = the_mounted_one(records)) return mounted;
    recorded_once(name, records);
    *refused = ISOMOUNT_DEL_AMBIGUOUS;
    return nullptr;
}

int del_share(const char *name, Notice &notice) noexcept {
    ShareTable table;
    int refused = 0;
    const Share *share = record_to_delete(table, name, true, &refused);
    if (share == nullptr) return refused;

    const char *const dir = share->mount_path.c_str();
    if (!is_share_dir(dir)) {
        dbg("mount path [%s] of %s is not a share directory: nothing unmounted\n", dir, name);
        set_last_error_quietly("could not delete share '%s': its mount path '%s' is not a directory right below "
                               "%s, so nothing is unmounted there; the share stays registered",
                               name, dir, paths::kIsoMountDir);
        return ISOMOUNT_UMOUNT_NOT_MOUNTED;
    }
    // The unmount comes first: a share whose image cannot be let go stays registered.
    const int unmounted = mount::unmount_share(dir);
    if (unmounted != ISOMOUNT_MOUNT_DONE) return unmount_failed(name, dir, unmounted);

    // Exactly the record whose share was unmounted; another record of the name stays as stored.
    table.erase(share);
    return publish(table, true, notice) ? 0 : not_stored(name, true, notice);
}

int del_share_list(const char *name, Notice &notice) noexcept {
    ShareTable table;
    int refused = 0;
    const Share *share = record_to_delete(table, name, false, &refused);
    if (share == nullptr) return refused;
    table.erase(share);
    return publish(table, false, notice) ? 0 : not_stored(name, false, notice);
}

}  // namespace

int delete_share(const char *name) noexcept {
    return run_locked(ISOMOUNT_DEL_LOCKED, [name](Notice &n) { return del_share(name, n); });
}

int delete_record(const char *name) noexcept {
    return run_locked(ISOMOUNT_DEL_LOCKED, [name](Notice &n) { return del_share_list(name, n); });
}

}  // namespace isomount::ops
