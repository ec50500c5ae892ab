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
    ShareTable table;
    const Share *share = load_and_find(table, name, true);
    if (share == nullptr) return 0;

    const char *const dir = share->mount_path.c_str();
    if (!is_share_dir(dir)) {
        dbg("mount path [%s] of %s is not a share directory: nothing unmounted\n", dir, name);
        return kNotMounted;
    }
    // The unmount comes first: a share whose image cannot be let go stays registered.
    const int unmounted = isoMount__umountAction(dir);
    if (unmounted != 0) return unmounted;

    table.remove(name);
    return publish(table, true, notice) ? 0 : not_stored(name, true);
}

int del_share_list(const char *name, Notice &notice) noexcept {
    ShareTable table;
    if (load_and_find(table, name, true) == nullptr) return 0;
    table.remove(name);
    return publish(table, false, notice) ? 0 : not_stored(name, false);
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
