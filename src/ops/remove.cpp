// Removing shares: with their mount (refused while the unmount fails), or from the configuration
// alone.
#include <cstring>

#include "common/debug.hpp"
#include "common/last_error.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "isomount.h"
#include "ops/ops.hpp"

namespace isomount::ops {
namespace {

// The unmount's code for a share whose directory is not mounted.
constexpr int kNotMounted = -1;

}  // namespace
}  // namespace isomount::ops

using namespace isomount;
using namespace isomount::ops;

namespace {

// A delete whose record could not be stored without the share: the reason says what was done.
int not_stored(const char *name, bool unmounted) noexcept {
    char reason[1024];
    copy_text(reason, last_error());
    if (unmounted)
        set_last_error("share %s was unmounted, but its record could not be removed: %s", name, reason);
    else
        set_last_error("the record of share %s could not be removed: %s", name, reason);
    return ISOMOUNT_DEL_NOT_STORED;
}

int del_share(const char *name, Notice &notice) noexcept {
    Found found = load_and_find(name, true);
    if (!found.list) return 0;

    if (!is_share_dir(found.share->mount_path)) {
        dbg("mount path [%.*s] of %s is not a share directory: nothing unmounted\n",
            static_cast<int>(bounded_len(found.share->mount_path, sizeof found.share->mount_path)),
            found.share->mount_path, name);
        return kNotMounted;
    }
    // The unmount comes first: a share whose image cannot be let go stays registered.
    const int unmounted = isoMount__umountAction(found.share->mount_path);
    if (unmounted != 0) return unmounted;

    Remove_nodeByName(found.list.get(), name);
    return publish(std::move(found.list), true, notice) ? 0 : not_stored(name, true);
}

int del_share_list(const char *name, Notice &notice) noexcept {
    Found found = load_and_find(name, true);
    if (!found.list) return 0;
    Remove_nodeByName(found.list.get(), name);
    return publish(std::move(found.list), false, notice) ? 0 : not_stored(name, false);
}

}  // namespace

extern "C" ISOMOUNT_API int isoMount__delShare(const char *name) {
    if (name == nullptr || name[0] == '\0') return 0;
    return run_locked(ISOMOUNT_DEL_LOCKED, [name](Notice &n) { return del_share(name, n); });
}

extern "C" ISOMOUNT_API int isoMount__delShareList(const char *name) {
    if (name == nullptr || name[0] == '\0') return 0;
    return run_locked(ISOMOUNT_DEL_LOCKED, [name](Notice &n) { return del_share_list(name, n); });
}
