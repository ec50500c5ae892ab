// Removing shares: with their mount (refused while the unmount fails), or from the configuration
// alone.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "common/debug.hpp"
#include "common/last_error.hpp"
#include "common/paths.hpp"
#include "common/raii.hpp"
#include "common/text.hpp"
#include "isomount.h"
#include "mount/mount.hpp"
#include "ops/health.hpp"
#include "ops/ops.hpp"
#include "platform/services.hpp"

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

// True when `origin` (a mount's source) is the image file at `path`: a loop device backed by that
// very file (device and inode; the path is looked at without following a link, as the add admitted
// it), or by the file that stood at `path` and has been removed since.
bool serves_image(const MountOrigin &origin, const std::string &path) {
    if (!origin.loop || path.empty()) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return false;
        if (origin.have_id) return st.st_dev == origin.dev && st.st_ino == origin.ino;
        return origin.text == path;
    }
    return errno == ENOENT && origin.text == path + " (deleted)";
}

// Before anything on a record's behalf is unmounted: the topmost mount on its directory must serve
// the record's own image, and no other record may name that directory. A planted record that names
// another share's directory would otherwise take that share off the network. True when the mount
// is the record's own or nothing is mounted there (the unmount says so itself); otherwise false,
// with last_error() naming the share whose mount it is, when a record's image is what it serves.
bool mount_is_records_own(const ShareTable &table, const Share &share, const char *dir) noexcept {
    try {
        std::vector<KernelMount> mounts;
        if (!kernel_mounts(mounts)) {
            set_last_error_quietly("could not delete share '%s': the kernel's mount table cannot be read, so what is "
                                   "mounted on '%s' cannot be told; nothing was changed",
                                   share.name.c_str(), dir);
            return false;
        }
        CPtr<char> real(::realpath(dir, nullptr));
        const KernelMount *top = nullptr;
        for (const KernelMount &m : mounts)
            if (real && m.mount_point == real.get()) top = &m;
        if (top == nullptr) return true;
        const MountOrigin origin = mount_origin(top->source, paths::kSysBlock);
        const Share *owner = nullptr;
        bool own = serves_image(origin, share.path);
        for (const Share &r : table.shares()) {
            if (&r == &share) continue;
            const bool same_dir = r.mount_path == share.mount_path;
            // Another record of this directory whose image the mount serves is as much its owner:
            // which one is real cannot be told, so neither may take it down.
            if (same_dir && serves_image(origin, r.path)) {
                owner = &r;
                own = false;
                break;
            }
            if (owner == nullptr && !own && serves_image(origin, r.path)) owner = &r;
        }
        if (own) return true;
        const std::string served = origin.text.empty() ? top->source : origin.text;
        if (owner != nullptr)
            set_last_error_quietly("could not delete share '%s': the mount on '%s' belongs to share '%s' (it serves '%s'), "
                                   "not this share's image '%s'; nothing was unmounted and the share stays "
                                   "registered",
                                   share.name.c_str(), dir, owner->name.c_str(), served.c_str(), share.path.c_str());
        else
            set_last_error_quietly("could not delete share '%s': the mount on '%s' serves '%s', not this share's "
                                   "image '%s'; nothing was unmounted and the share stays registered",
                                   share.name.c_str(), dir, served.c_str(), share.path.c_str());
        return false;
    } catch (...) {
        set_last_error_quietly("could not delete share '%s': no memory to tell what is mounted on '%s'; nothing was "
                               "changed",
                               share.name.c_str(), dir);
        return false;
    }
}

// The one record of the choice that a delete takes out; nullptr when there is none ("not find" in
// debug mode; `refused` stays 0, nothing to delete) or it cannot be told (`refused` says why,
// the reason is in last_error()). A name recorded more than once is never resolved by which
// record is mounted or comes first: a record planted on another volume may name any image, and
// the delete would take out the real one and leave the planted one to be served.
Share *record_to_delete(ShareTable &table, const RecordChoice &choice, int *refused) noexcept {
    *refused = 0;
    PickFailure why = PickFailure::none;
    Share *share = pick_record(table, choice, true, &why);
    if (share != nullptr) return share;
    switch (why) {
    case PickFailure::ambiguous: *refused = ISOMOUNT_DEL_AMBIGUOUS; break;
    case PickFailure::no_memory: *refused = ISOMOUNT_DEL_NOT_STORED; break;
    case PickFailure::load:
        // Nothing to delete, as far as anything can be known.
        if (last_error()[0] == '\0') set_last_error_quietly("no memory to load the shares: nothing deleted");
        break;
    default: break;
    }
    return nullptr;
}

// The record taken out, for the caller that asked to see it.
void keep_copy(const Share &share, Share *deleted) noexcept {
    if (deleted == nullptr) return;
    try {
        *deleted = share;
    } catch (...) {
    }
}

int del_share(const RecordChoice &choice, Notice &notice, Share *deleted) noexcept {
    const char *const name = choice.name;
    ShareTable table;
    int refused = 0;
    const Share *share = record_to_delete(table, choice, &refused);
    if (share == nullptr) return refused;

    const char *const dir = share->mount_path.c_str();
    if (!is_share_dir(dir)) {
        dbg("mount path [%s] of %s is not a share directory: nothing unmounted\n", dir, name);
        set_last_error_quietly("could not delete share '%s': its mount path '%s' is not a directory right below "
                               "%s, so nothing is unmounted there; the share stays registered",
                               name, dir, paths::kIsoMountDir);
        return ISOMOUNT_UMOUNT_NOT_MOUNTED;
    }
    if (!mount_is_records_own(table, *share, dir)) return ISOMOUNT_UMOUNT_NOT_MOUNTED;
    // The unmount comes first: a share whose image cannot be let go stays registered.
    const unsigned long stopped = commands_stopped();
    const int unmounted = mount::unmount_share(dir);
    if (unmounted != ISOMOUNT_MOUNT_DONE && commands_stopped() != stopped) {
        set_last_error_quietly("could not delete share '%s': %s; the share stays registered", name,
                               last_stopped_command());
        return unmounted;
    }
    if (unmounted != ISOMOUNT_MOUNT_DONE) return unmount_failed(name, dir, unmounted);

    // Exactly the record whose share was unmounted; another record of the name stays as stored.
    keep_copy(*share, deleted);
    table.erase(share);
    unhide_last(table, name);
    return publish(table, true, notice) ? 0 : not_stored(name, true, notice);
}

int del_share_list(const RecordChoice &choice, Notice &notice, Share *deleted) noexcept {
    ShareTable table;
    int refused = 0;
    const Share *share = record_to_delete(table, choice, &refused);
    if (share == nullptr) return refused;
    keep_copy(*share, deleted);
    table.erase(share);
    unhide_last(table, choice.name);
    return publish(table, false, notice) ? 0 : not_stored(choice.name, false, notice);
}

}  // namespace

int delete_share(const char *name) noexcept { return delete_chosen(RecordChoice{name, 0}, false, nullptr); }

int delete_record(const char *name) noexcept { return delete_chosen(RecordChoice{name, 0}, true, nullptr); }

int delete_chosen(const RecordChoice &choice, bool keep_mount, Share *deleted) noexcept {
    return run_locked(ISOMOUNT_DEL_LOCKED, [&](Notice &n) {
        return keep_mount ? del_share_list(choice, n, deleted) : del_share(choice, n, deleted);
    });
}

}  // namespace isomount::ops
