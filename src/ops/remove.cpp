// Removing shares: with their mount (refused while the unmount fails), or from the configuration
// alone.
#include <cstring>

#include "common/debug.hpp"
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

extern "C" ISOMOUNT_API int isoMount__delShare(const char *name) {
    if (name == nullptr || name[0] == '\0') return 0;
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
    publish(std::move(found.list), true);
    return 0;
}

extern "C" ISOMOUNT_API int isoMount__delShareList(const char *name) {
    if (name == nullptr || name[0] == '\0') return 0;
    Found found = load_and_find(name, true);
    if (!found.list) return 0;
    Remove_nodeByName(found.list.get(), name);
    publish(std::move(found.list), false);
    return 0;
}
