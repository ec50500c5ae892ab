// The restore: after a reboot every share is still registered but nothing is mounted, and a
// crashed add or delete can leave a share unmounted or a mount that no record names. The restore
// mounts each registered share again through the add's own verified mount, and takes orphan mounts
// down only when asked.
//
// Nothing here changes a record. What the SMB service serves is published again at the end of
// every restore, whatever was mounted: after a boot the published include is gone (it is runtime
// state), and a process killed between its commit and its publication leaves an include that may
// grant more than the records; the restore is the repair of both.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/debug.hpp"
#include "common/last_error.hpp"
#include "common/paths.hpp"
#include "common/raii.hpp"
#include "common/text.hpp"
#include "isomount.h"
#include "lock/lock.hpp"
#include "mount/mount.hpp"
#include "ops/health.hpp"
#include "ops/ops.hpp"
#include "platform/platform.hpp"

namespace isomount::ops {
namespace {

// A mount stacked several times on one directory takes as many unmounts; this many at most.
constexpr int kMaxUnmounts = 16;

bool needs_mount(int state) { return state == ISOMOUNT_STATE_NOT_MOUNTED || state == ISOMOUNT_STATE_DIR_MISSING; }

void fail(StatusEntry &e, int state, int sys_errno = 0, int mount_result = 0) {
    e.state = state;
    e.action = ISOMOUNT_ACTION_FAILED;
    e.sys_errno = sys_errno;
    e.mount_result = mount_result;
}

void restore_share(StatusEntry &e) noexcept {
    const MountOutcome m = mount_verified(e.path.c_str(), e.mount_path.c_str(), LeftOnFailure::kept_unless_created);
    switch (m.step) {
    case MountStep::mounted:
        e.state = ISOMOUNT_STATE_MOUNTED;
        e.action = ISOMOUNT_ACTION_RESTORED;
        e.source = e.path;
        dbg("restored %s on %s\n", e.name.c_str(), e.mount_path.c_str());
        return;
    case MountStep::bad_image:
        // The image changed since the health check: gone, unreadable, or now a file an add would
        // refuse.
        fail(e, state_of_image(ImageCheck{m.refusal, m.sys_errno}), m.sys_errno);
        return;
    case MountStep::changed: {
        // Replaced between the check and the mount; the mount is down again. What the path is
        // now says why, unless it was put back in the meantime.
        const int now = state_of_image(check_image(e.path.c_str(), true));
        if (now != ISOMOUNT_STATE_NOT_MOUNTED)
            fail(e, now);
        else
            fail(e, ISOMOUNT_STATE_NOT_MOUNTED, 0, ISOMOUNT_MOUNT_FAILED);
        return;
    }
    case MountStep::occupied:
        fail(e, ISOMOUNT_STATE_OTHER_IMAGE);
        return;
    case MountStep::no_directory:
        fail(e, ISOMOUNT_STATE_DIR_MISSING, m.sys_errno);
        return;
    case MountStep::mount_failed:
        fail(e, ::access(e.mount_path.c_str(), F_OK) == 0 ? ISOMOUNT_STATE_NOT_MOUNTED : ISOMOUNT_STATE_DIR_MISSING, 0,
             m.mount_result);
        return;
    }
}

// Takes down everything mounted on an orphan's mount point. The point comes from the kernel's
// table, so it is the real path; it must still be reached without a link (a directory swapped
// for a link since would lead the unmount elsewhere), and the unmount itself follows none.
void unmount_orphan(StatusEntry &e) noexcept {
    const char *mp = e.mount_path.c_str();
    const std::size_t root = std::strlen(paths::kIsoMountDir);
    if (std::strncmp(mp, paths::kIsoMountDir, root) != 0 || mp[root] == '\0') {
        fail(e, ISOMOUNT_STATE_ORPHAN, EINVAL);
        return;
    }
    CPtr<char> real(::realpath(mp, nullptr));
    if (!real || std::strcmp(real.get(), mp) != 0) {
        dbg("%s is not reached without a link: not unmounted\n", mp);
        fail(e, ISOMOUNT_STATE_ORPHAN, real ? ELOOP : errno);
        return;
    }
    for (int i = 0; i < kMaxUnmounts && mount::kernel_mount_count(mp, false) > 0; ++i) {
        if (::umount2(mp, UMOUNT_NOFOLLOW) != 0) {
            const int err = errno;
            dbg("cannot unmount %s: %s\n", mp, std::strerror(err));
            fail(e, ISOMOUNT_STATE_ORPHAN, err);
            return;
        }
    }
    if (mount::kernel_mount_count(mp, false) != 0) {
        fail(e, ISOMOUNT_STATE_ORPHAN, EBUSY);
        return;
    }
    // The directory an interrupted add made goes too, but only while empty: nothing is deleted.
    if (is_share_dir(mp)) ::rmdir(mp);
    e.state = ISOMOUNT_STATE_UNMOUNTED;
    e.action = ISOMOUNT_ACTION_UNMOUNTED;
    e.source.clear();
    dbg("unmounted %s\n", mp);
}

// Publishes the records and reads back what the SMB service is told to serve: the report shows
// what was published, not what should have been.
void republish(HealthWalk &walk) noexcept {
    const int status = platform::notify_smb();
    if (!check_publication(walk)) walk.recount();
    if (status != 0)
        set_last_error("the SMB service could not be updated: cifsconf %s",
                       status == -1 ? "could not be started" : "failed (its reason is on standard error)");
}

}  // namespace

bool restore_health(int flags, HealthWalk &walk, RestoreSteps &steps) noexcept {
    // The whole run holds the lock: the records checked are the records mounted, so no delete or
    // rename in between can leave a mount that its record no longer names.
    OperationLock lock;
    if (!begin(lock)) return false;
    if (!check_health(walk)) {
        set_last_error("cannot check the shares: no memory, or the kernel's mount table cannot be read");
        return false;
    }
    if (InProgressCallback in_callback; !steps.checked(walk)) return false;
    // A mount that a killed add or restore left staged is reachable by nobody but still holds its
    // loop device and image: the lock is held, so none of it belongs to an operation under way.
    mount::clear_staging();
    const bool orphans = (flags & ISOMOUNT_RESTORE_UNMOUNT_ORPHANS) != 0;
    std::vector<StatusEntry> &entries = walk.entries;

    int32_t total = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const int state = entries[i].state;
        if (i < walk.shares ? needs_mount(state) : orphans && state == ISOMOUNT_STATE_ORPHAN) ++total;
    }
    int32_t done = 0;
    auto step_done = [&](std::size_t i) {
        ++done;
        InProgressCallback in_callback;
        steps.step(done, total, i, walk);
    };

    for (std::size_t i = 0; i < walk.shares; ++i) {
        StatusEntry &e = entries[i];
        if (needs_mount(e.state)) {
            // Each share's reason stands alone: the progress call reads it for this share only.
            clear_last_error();
            restore_share(e);
            step_done(i);
        } else if (e.state != ISOMOUNT_STATE_MOUNTED) {
            // Missing or unreadable image, a directory that something else holds, a mount path
            // that is not a share directory: nothing is tried, and the state is the reason.
            e.action = ISOMOUNT_ACTION_FAILED;
        }
    }

    if (orphans) {
        // Deepest first, so that a mount inside another orphan comes off before the one it is in.
        std::vector<std::size_t> order;
        try {
            // A mount that may belong to a share of an away volume is no orphan: left alone.
            for (std::size_t i = walk.shares; i < entries.size(); ++i)
                if (entries[i].state == ISOMOUNT_STATE_ORPHAN) order.push_back(i);
        } catch (...) {
            order.clear();
            for (std::size_t i = walk.shares; i < entries.size(); ++i)
                if (entries[i].state == ISOMOUNT_STATE_ORPHAN) fail(entries[i], ISOMOUNT_STATE_ORPHAN, ENOMEM);
        }
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return entries[a].mount_path.size() > entries[b].mount_path.size();
        });
        for (std::size_t i : order) {
            unmount_orphan(entries[i]);
            step_done(i);
        }
    }
    republish(walk);
    return true;
}

}  // namespace isomount::ops
