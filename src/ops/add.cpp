// Adding a share: mount the image on "/mnt/isoMount/<name>", register the record on its volume and
// tell the file services. Every failure after the mount takes the mount down again, and the
// directory is removed only once nothing is mounted on it or inside it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "acl/acl.hpp"
#include "common/debug.hpp"
#include "common/last_error.hpp"
#include "common/paths.hpp"
#include "common/raii.hpp"
#include "common/switches.hpp"
#include "common/text.hpp"
#include "isomount.h"
#include "mount/mount.hpp"
#include "ops/health.hpp"
#include "ops/ops.hpp"
#include "registry/registry.hpp"
#include "store/config_file.hpp"

namespace isomount::ops {
namespace {

// True when the topmost mount on `dir` is backed by the file that `image` identified: the loop
// device's own record of its backing file (device and inode) where it can be asked, else the
// backing file's name, which the kernel gives as the real path of the file it opened (so a link
// followed by the mount tool shows as its target). Anything else fails closed.
bool mounted_from(const char *dir, const char *path, const ImageCheck &image) noexcept {
    try {
        std::vector<KernelMount> mounts;
        if (!kernel_mounts(mounts)) return false;
        CPtr<char> real(::realpath(dir, nullptr));
        if (!real) return false;
        const KernelMount *top = nullptr;
        for (const KernelMount &m : mounts)
            if (m.mount_point == real.get()) top = &m;
        if (top == nullptr) return false;
        const MountOrigin origin = mount_origin(top->source, paths::kSysBlock);
        if (origin.have_id) return origin.dev == image.dev && origin.ino == image.ino;
        return !origin.text.empty() && origin.text == path;
    } catch (...) {
        return false;
    }
}

// Undoes the mount of a failed add. The unmount's result is not needed: the removal looks at the
// mount table itself and leaves a directory that anything is still mounted on.
void take_down(const char *dir) noexcept {
    mount::unmount_share(dir);
    mount::remove_dir_if_unmounted(dir);
}

}  // namespace

MountOutcome mount_verified(const char *image, const char *dir, LeftOnFailure left) noexcept {
    MountOutcome out;
    const ImageCheck checked = check_image(image, true);
    if (checked.refusal != ISOMOUNT_REFUSE_NONE) {
        out.step = MountStep::bad_image;
        out.refusal = checked.refusal;
        out.sys_errno = checked.sys_errno;
        return out;
    }
    bool created = false;
    struct stat st {};
    if (::lstat(dir, &st) == 0) {
        // A left-over directory is reused, but never a link (mount would follow it and put the
        // image on its target) and never one that a filesystem is mounted on: that belongs to a
        // share (a renamed share keeps its former directory), and mounting over it would hide
        // that share's image.
        if (mount_dir_refusal_for_add(dir) != ISOMOUNT_REFUSE_NONE) {
            dbg("%s is not a plain directory free to mount on: not mounted\n", dir);
            out.step = MountStep::occupied;
            return out;
        }
    } else if (::mkdir(dir, 0775) != 0) {
        out.sys_errno = errno;
        dbg("cannot create %s\n", dir);
        out.step = MountStep::no_directory;
        return out;
    } else {
        created = true;
        // Looked at again right before the mount: something may have taken the new directory's
        // place in between.
        if (mount_dir_refusal_for_add(dir) != ISOMOUNT_REFUSE_NONE) {
            dbg("%s is not a plain directory free to mount on: not mounted\n", dir);
            out.step = MountStep::occupied;
            return out;
        }
    }

    auto leave_dir = [&]() noexcept {
        if (left == LeftOnFailure::removed)
            mount::remove_dir_if_unmounted(dir);
        else if (created && !mount::still_mounted(dir))
            ::rmdir(dir);
    };
    // The image is mounted where no user can enter, and what the loop device holds is compared
    // with the file checked before anything of it can be reached at the share's directory.
    mount::StagedMount staged;
    if (!staged.make()) {
        leave_dir();
        out.mount_result = ISOMOUNT_MOUNT_FAILED;
        out.step = MountStep::mount_failed;
        return out;
    }
    out.mount_result = mount::mount_image(image, staged.path(), dir);
    if (out.mount_result != ISOMOUNT_MOUNT_DONE) {
        staged.take_down();
        leave_dir();
        out.step = MountStep::mount_failed;
        return out;
    }
    if (!mounted_from(staged.path(), image, checked)) {
        staged.take_down();
        set_last_error("the image '%s' was replaced while it was being mounted for '%s' (the mount holds "
                       "another file than the one checked): the mount was taken down before it was offered",
                       image, dir);
        leave_dir();
        out.step = MountStep::changed;
        return out;
    }
    // Looked at again right before the move: the directory must still be one nothing is mounted on.
    if (mount_dir_refusal_for_add(dir) != ISOMOUNT_REFUSE_NONE) {
        staged.take_down();
        dbg("%s is not a plain directory free to mount on: not mounted\n", dir);
        out.step = MountStep::occupied;
        return out;
    }
    if (!staged.move_to(dir)) {
        staged.take_down();
        leave_dir();
        out.mount_result = ISOMOUNT_MOUNT_FAILED;
        out.step = MountStep::mount_failed;
        return out;
    }
    out.step = MountStep::mounted;
    return out;
}

}  // namespace isomount::ops

namespace isomount::ops {
namespace {

// The reason of a mount that did not happen, for last_error().
void say_not_mounted(const MountOutcome &out, const isoMountNode &node, const char *dir) noexcept {
    switch (out.step) {
    case MountStep::bad_image: say_refusal(out.refusal, node, out.sys_errno); return;
    case MountStep::occupied: {
        const int refusal = mount_dir_refusal_for_add(dir);
        if (refusal != ISOMOUNT_REFUSE_NONE)
            say_refusal(refusal, node, 0);
        else
            set_last_error_quietly("the mount directory '%s' is not a plain directory free to mount on", dir);
        return;
    }
    case MountStep::no_directory: {
        struct stat st {};
        if (out.sys_errno == ENOENT && (::stat(paths::kIsoMountDir, &st) != 0 || !S_ISDIR(st.st_mode)))
            set_last_error_quietly("the mount directory cannot be made: %s does not exist", paths::kIsoMountDir);
        else
            set_last_error_quietly("the mount directory '%s' cannot be made: %s", dir, std::strerror(out.sys_errno));
        return;
    }
    case MountStep::mount_failed:
    case MountStep::changed: failed(0, "add", node.name); return;
    case MountStep::mounted: return;
    }
}

int add_locked(isoMountNode *node, Notice &notice) noexcept {
    if (input_refusal(*node) != ISOMOUNT_REFUSE_NONE) {
        // Bounded: a text of the caller's record may fill its field without a terminator.
        dbg("input data error! path [%.*s] name [%.*s] \n",
            static_cast<int>(bounded_len(node->path, sizeof node->path)), node->path,
            static_cast<int>(bounded_len(node->name, sizeof node->name)), node->name);
        return 0;
    }
    // The shares are loaded before anything is mounted: a taken name, or one that SMB cannot tell
    // from another share's, is refused before the mount directory is looked at. Mounting first
    // would put the new image on the directory of a share of the same name, and taking it down
    // again would remove that directory. The lock is held from here to the commit, so the table
    // stays the stored state.
    ShareTable table;
    if (!load_shares(&table)) {
        if (last_error()[0] == '\0') set_last_error("no memory to load the shares: nothing added");
        return 0;
    }
    if (name_clash(table, node->name, nullptr) != ISOMOUNT_REFUSE_NONE) {
        dbg("share name [%s] taken or not told apart from another: not added\n", node->name);
        return 0;
    }

    // A volume whose records the load did not read (a record location root does not trust, say)
    // is written into by nothing: the commit would refuse the record after the image had been
    // mounted at the share's directory for everyone to enter. So it is refused before the mount,
    // with the commit's own words; the commit still checks again.
    if (const int index = volume_index_of(node->path, sizeof node->path);
        index >= 0 && !table.loaded[index].loaded && ::access(volume_point(index), F_OK) == 0) {
        const char *why = table.loaded[index].why;
        set_last_error("volume %s: %s: the change is not stored", volume_point(index),
                       why[0] != '\0' ? why : "its records were not loaded");
        return failed(0, "add", node->name);
    }

    // "/mnt/isoMount/" and a name of at most 511 bytes always fit the field.
    char *const dir = node->mount_path;
    format_text(node->mount_path, sizeof node->mount_path, "%s%s", paths::kIsoMountDir, node->name);

    if (const MountOutcome out = mount_verified(node->path, dir, LeftOnFailure::removed);
        out.step != MountStep::mounted) {
        say_not_mounted(out, *node, dir);
        return 0;
    }
    // Declared before every list below, so that a list is released before the mount goes.
    ScopeGuard undo_mount([dir]() noexcept { take_down(dir); });

    const int rebuilt = acl::apply_deny_all_rule(node);
    dbg("read_list       : [%s]\n", node->read_list);
    dbg("invalid_users   : [%s]\n", node->invalid_users);
    if (rebuilt != 1) {
        // A deny list cut to fit would let in whoever was cut off, and one rebuilt without memory
        // for every read-list user would lock out whoever was missed: the share is not offered.
        dbg("invalid_users cannot be rebuilt whole: share not added\n");
        set_last_error_quietly("the invalid-users list of share '%s' cannot be rebuilt whole (the users it refuses "
                               "do not fit its field, or memory ran out): nothing added",
                               node->name);
        return 0;
    }

    // The name is free, so only a lack of memory refuses the insert; the commit would then store
    // the list without this share, and a mount that nothing records must not be reported done.
    bool inserted = false;
    try {
        inserted = table.insert(share_from_record(*node));
    } catch (const std::bad_alloc &) {
    }
    if (!inserted) {
        dbg("no memory for the share record: not added\n");
        set_last_error_quietly("no memory for the record of share '%s': nothing added", node->name);
        return 0;
    }
    if (debug_on()) print_shares(table.visible_shares());

    if (publish(table, true, notice)) {
        undo_mount.dismiss();
        return 1;
    }
    failed(0, "add", node->name);
    // The volume that should hold the record keeps its old file: the mount goes again, so that no
    // image stays mounted that no record names. When the record did get stored (another volume
    // failed), the mount stays with it.
    ShareTable stored;
    if (load_shares(&stored) && stored.find(node->name) != nullptr) undo_mount.dismiss();
    return 0;
}

}  // namespace

int add_share(isoMountNode &node) noexcept {
    return run_locked(0, [&node](Notice &n) { return add_locked(&node, n); });
}

}  // namespace isomount::ops
