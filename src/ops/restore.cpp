// The restore: after a reboot every share is still registered but nothing is mounted, and a
// crashed add or delete can leave a share unmounted or a mount that no record names. The restore
// mounts each registered share again through the add's own verified mount, and takes orphan mounts
// down only when asked.
//
// Nothing here changes a record or tells the file services anything: the configuration is the
// same before and after, only the mounts under it come back.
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

namespace isomount::ops {
namespace {

// A mount stacked several times on one directory takes as many unmounts; this many at most.
constexpr int kMaxUnmounts = 16;

bool needs_mount(int state) { return state == ISOMOUNT_STATE_NOT_MOUNTED || state == ISOMOUNT_STATE_DIR_MISSING; }

void fail(isoMountShareStatus &e, int state, int sys_errno = 0, int mount_result = 0) {
    e.state = state;
    e.action = ISOMOUNT_ACTION_FAILED;
    e.sys_errno = sys_errno;
    e.mount_result = mount_result;
}

void restore_share(isoMountShareStatus &e) noexcept {
    const MountOutcome m = mount_verified(e.path, e.mount_path, LeftOnFailure::kept_unless_created);
    switch (m.step) {
    case MountStep::mounted:
        e.state = ISOMOUNT_STATE_MOUNTED;
        e.action = ISOMOUNT_ACTION_RESTORED;
        copy_text(e.source, e.path);
        dbg("restored %s on %s\n", e.name, e.mount_path);
        return;
    case MountStep::bad_image:
        // The image changed since the health check: gone, unreadable, or now a file an add would
        // refuse.
        fail(e, state_of_image(ImageCheck{m.refusal, m.sys_errno}), m.sys_errno);
        return;
    case MountStep::changed: {
        // Replaced between the check and the mount; the mount is down again. What the path is
        // now says why, unless it was put back in the meantime.
        const int now = state_of_image(check_image(e.path, true));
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
        fail(e, ::access(e.mount_path, F_OK) == 0 ? ISOMOUNT_STATE_NOT_MOUNTED : ISOMOUNT_STATE_DIR_MISSING, 0,
             m.mount_result);
        return;
    }
}

// Takes down everything mounted on an orphan's mount point. The point comes from the kernel's
// table, so it is the real path; it must still be reached without a link (a directory swapped
// for a link since would lead the unmount elsewhere), and the unmount itself follows none.
void unmount_orphan(isoMountShareStatus &e) noexcept {
    const char *mp = e.mount_path;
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
    e.source[0] = '\0';
    dbg("unmounted %s\n", mp);
}

}  // namespace
}  // namespace isomount::ops

using namespace isomount;
using namespace isomount::ops;

extern "C" ISOMOUNT_API isoMountHealth *isoMount__restore(int flags, isoMountRestoreProgress progress,
                                                           void *context) {
    // The whole run holds the lock: the records checked are the records mounted, so no delete or
    // rename in between can leave a mount that its record no longer names.
    OperationLock lock;
    if (!begin(lock)) return nullptr;
    isoMountHealth *report = isoMount__healthCheck();
    if (report == nullptr) {
        set_last_error("cannot check the shares: no memory, or the kernel's mount table cannot be read");
        return nullptr;
    }
    const bool orphans = (flags & ISOMOUNT_RESTORE_UNMOUNT_ORPHANS) != 0;

    int32_t total = 0;
    for (int32_t i = 0; i < report->count; ++i) {
        const int state = report->entry[i].state;
        if (i < report->shares ? needs_mount(state) : orphans && state == ISOMOUNT_STATE_ORPHAN) ++total;
    }
    int32_t done = 0;
    auto step_done = [&](const isoMountShareStatus &e) {
        ++done;
        if (progress != nullptr) progress(done, total, &e, context);
    };

    for (int32_t i = 0; i < report->shares; ++i) {
        isoMountShareStatus &e = report->entry[i];
        if (needs_mount(e.state)) {
            // Each share's reason stands alone: the progress call reads it for this share only.
            clear_last_error();
            restore_share(e);
            step_done(e);
        } else if (e.state != ISOMOUNT_STATE_MOUNTED) {
            // Missing or unreadable image, a directory that something else holds, a mount path
            // that is not a share directory: nothing is tried, and the state is the reason.
            e.action = ISOMOUNT_ACTION_FAILED;
        }
    }

    if (orphans) {
        // Deepest first, so that a mount inside another orphan comes off before the one it is in.
        std::vector<isoMountShareStatus *> order;
        try {
            // A mount that may belong to a share of an away volume is no orphan: left alone.
            for (int32_t i = report->shares; i < report->count; ++i)
                if (report->entry[i].state == ISOMOUNT_STATE_ORPHAN) order.push_back(&report->entry[i]);
        } catch (...) {
            order.clear();
            for (int32_t i = report->shares; i < report->count; ++i)
                if (report->entry[i].state == ISOMOUNT_STATE_ORPHAN) fail(report->entry[i], ISOMOUNT_STATE_ORPHAN, ENOMEM);
        }
        std::stable_sort(order.begin(), order.end(), [](const isoMountShareStatus *a, const isoMountShareStatus *b) {
            return std::strlen(a->mount_path) > std::strlen(b->mount_path);
        });
        for (isoMountShareStatus *e : order) {
            unmount_orphan(*e);
            step_done(*e);
        }
    }
    recount(*report);
    return report;
}
