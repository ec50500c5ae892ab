// Editing shares that exist: new settings, public access, remote access, a new name, and the
// rename of a user account on every volume. None of them touches a mount.
#include <cstring>

#include "common/debug.hpp"
#include "common/text.hpp"
#include "isomount.h"
#include "ops/ops.hpp"
#include "platform/platform.hpp"

namespace isomount::ops {
namespace {

// Modify_isoMountNode stores the given invalid-users list behind this prefix.
constexpr const char kNobodyPrefix[] = ISOMOUNT_DENY_PREFIX;

// The stored deny list is the prefix followed by the given list; one that would be cut to fit
// its field would let in whoever was cut off.
bool deny_list_fits(const char *invalid_users) noexcept {
    const std::size_t len = bounded_len(invalid_users, ISOMOUNT_LIST_SIZE);
    return len == 0 || len + (sizeof kNobodyPrefix - 1) < ISOMOUNT_LIST_SIZE;
}

// The new name of a rename: a name that the insert would refuse (empty, or another share's while
// not merging) would lose the share, and a name longer than the field would be stored cut, as a
// name nobody asked for.
bool acceptable_new_name(isoMountList *list, const isoMountNode *share, const char *new_name) noexcept {
    // The add's checks: a name the writer skips, or one that is not a single path component,
    // would be renamed into a share that is stored nowhere or named after "../../etc".
    if (name_refusal(new_name) != ISOMOUNT_REFUSE_NONE) return false;
    if (isoMerge_flag != 0) return true;
    const isoMountNode *holder = check_isoMountShareName(list, new_name);
    return holder == nullptr || holder == share;
}

}  // namespace
}  // namespace isomount::ops

using namespace isomount;
using namespace isomount::ops;

namespace {

int mod_share(isoMountNode *node, Notice &notice) noexcept {
    if (!settings_storable(*node) || node->name[0] == '\0') {
        dbg("input data error! [%.*s]\n", static_cast<int>(bounded_len(node->name, sizeof node->name)),
            node->name);
        return 0;
    }
    if (read_list_emptied(node->read_list)) {
        dbg("every read_list entry would be dropped (public access): share not changed\n");
        return 0;
    }
    if (rebuld_input_data(node) != 1) {
        // Cut, or rebuilt without memory for every read-list user: never stored as complete.
        dbg("invalid_users cannot be rebuilt whole: share not changed\n");
        return 0;
    }
    if (!deny_list_fits(node->invalid_users)) {
        dbg("invalid_users does not fit behind %s: share not changed\n", kNobodyPrefix);
        return 0;
    }
    Found found = load_and_find(node->name, false);
    if (!found.list) return 0;
    Modify_isoMountNode(found.list.get(), node);
    return publish(std::move(found.list), true, notice) ? 1 : 0;
}

int public_on(const char *name, Notice &notice) noexcept {
    Found found = load_and_find(name, true);
    if (!found.list) return 0;
    std::memset(found.share->read_list, 0, sizeof found.share->read_list);
    std::memset(found.share->invalid_users, 0, sizeof found.share->invalid_users);
    return publish(std::move(found.list), false, notice) ? 1 : 0;
}

int remote(const char *name, int on, Notice &notice) noexcept {
    Found found = load_and_find(name, true);
    if (!found.list) return 0;
    found.share->remote_access = on != 0 ? 1 : 0;
    return publish(std::move(found.list), false, notice) ? 1 : 0;
}

int rename_share(const char *current, const char *new_name, Notice &notice) noexcept {
    ListPtr list(isoMount__getInfo());
    if (!list) {
        dbg_line("ISO_List is empty");
        return 0;
    }
    const isoMountNode *share = check_isoMountShareName(list.get(), current);
    if (share == nullptr) {
        list.reset();
        dbg_line("ISO_Name is not exist");
        return 0;
    }
    if (!acceptable_new_name(list.get(), share, new_name)) {
        dbg("new name refused: share [%s] not renamed\n", current);
        return 0;
    }
    if (Rename_isoMountNode(list.get(), current, new_name) != 1) return 0;
    return publish(std::move(list), true, notice) ? 1 : 0;
}

}  // namespace

extern "C" ISOMOUNT_API int isoMount__modShare(isoMountNode *node) {
    if (node == nullptr) return 0;
    return run_locked(0, [node](Notice &n) { return mod_share(node, n); });
}

extern "C" ISOMOUNT_API int isoMount__publicOn(const char *name) {
    if (name == nullptr || name[0] == '\0') return 0;
    return run_locked(0, [name](Notice &n) { return public_on(name, n); });
}

extern "C" ISOMOUNT_API int isoMount__remote(const char *name, int on) {
    if (name == nullptr || name[0] == '\0') return 0;
    return run_locked(0, [name, on](Notice &n) { return remote(name, on, n); });
}

extern "C" ISOMOUNT_API int isoMount_rename(const char *current, const char *new_name) {
    return run_locked(0, [current, new_name](Notice &n) { return rename_share(current, new_name, n); });
}

extern "C" ISOMOUNT_API int isoMount_user_rename(const char *user1, const char *user2, int notify) {
    // Without both names there is nothing to hand on (the platform library is not asked to cope
    // with a missing one).
    if (user1 == nullptr || user2 == nullptr) return 1;
    {
        OperationLock lock;
        if (!begin(lock)) return 0;
        const int ads_enable = platform::ads_enable();
        // Every entry, whether or not its volume exists: the platform decides what applies.
        for (const char *volume : volumePoint) platform::apply_user_rename(user2, user1, volume, ads_enable);
    }
    if (notify != 0) notify_services();
    return 1;
}
