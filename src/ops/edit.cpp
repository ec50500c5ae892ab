// Editing shares that exist: new settings, public access, remote access, a new name, and the
// rename of a user account on every volume. None of them touches a mount.
#include <cstring>

#include "common/debug.hpp"
#include "common/last_error.hpp"
#include "common/raii.hpp"
#include "common/text.hpp"
#include "isomount.h"
#include "ops/ops.hpp"
#include "platform/platform.hpp"
#include "registry/registry.hpp"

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
// not merging) would lose the share, a name longer than the field would be stored cut, as a name
// nobody asked for, and one that SMB folds to another share's name would make one of the two
// unreachable. In merge mode a taken name is numbered, as the insert numbers it. Writes the name
// the share gets into `out` (ISOMOUNT_NAME_SIZE bytes); false (with the reason in last_error())
// when it is refused.
bool new_name_for(const ShareTable &table, const Share *share, const char *new_name, char *out) noexcept {
    // The add's checks: a name the writer skips, or one that is not a single path component,
    // would be renamed into a share that is stored nowhere or named after "../../etc".
    if (const int r = name_refusal(new_name); r != ISOMOUNT_REFUSE_NONE) {
        const char *why = name_refusal_reason(r);
        set_last_error("the new name is refused: %s", why != nullptr ? why : "it cannot be read");
        return false;
    }
    copy_text(out, ISOMOUNT_NAME_SIZE, new_name);
    if (isoMerge_flag != 0) {
        const Share *holder = table.find(new_name);
        if (holder != nullptr && holder != share)
            number_name(new_name, out, [&table](const char *n) { return table.find(n) != nullptr; });
    }
    return name_clash(table, out, share) == ISOMOUNT_REFUSE_NONE;
}

int no_memory(const char *name) noexcept {
    set_last_error("no memory to change share %s: nothing stored", name);
    return 0;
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
    // Stored but never served: cifsconf would leave the share out while the change reports done.
    if (list_entry_refusal(*node) != ISOMOUNT_REFUSE_NONE) return 0;
    if (rebuld_input_data(node) != 1) {
        // Cut, or rebuilt without memory for every read-list user: never stored as complete.
        dbg("invalid_users cannot be rebuilt whole: share not changed\n");
        return 0;
    }
    if (!deny_list_fits(node->invalid_users)) {
        dbg("invalid_users does not fit behind %s: share not changed\n", kNobodyPrefix);
        return 0;
    }
    ShareTable table;
    Share *share = load_and_find(table, node->name, false);
    if (share == nullptr) return 0;
    try {
        modify_share(*share, *node);
    } catch (...) {
        return no_memory(node->name);
    }
    return publish(table, true, notice) ? 1 : 0;
}

int public_on(const char *name, Notice &notice) noexcept {
    ShareTable table;
    Share *share = load_and_find(table, name, true);
    if (share == nullptr) return 0;
    share->read_list.clear();
    share->invalid_users.clear();
    return publish(table, false, notice) ? 1 : 0;
}

int remote(const char *name, int on, Notice &notice) noexcept {
    ShareTable table;
    Share *share = load_and_find(table, name, true);
    if (share == nullptr) return 0;
    share->remote_access = on != 0 ? 1 : 0;
    return publish(table, false, notice) ? 1 : 0;
}

int rename_share(const char *current, const char *new_name, Notice &notice) noexcept {
    ShareTable table;
    if (!load_shares(&table)) {
        dbg_line("ISO_List is empty");
        return 0;
    }
    const Share *share = current != nullptr ? table.find(current) : nullptr;
    if (share == nullptr) {
        dbg_line("ISO_Name is not exist");
        return 0;
    }
    try {
        if (!recorded_once(current, table.all_named(current))) return 0;
    } catch (...) {
        return no_memory(current);
    }
    if (new_name == nullptr) return 0;
    char name[ISOMOUNT_NAME_SIZE];
    if (!new_name_for(table, share, new_name, name)) {
        dbg("new name refused: share [%s] not renamed\n", current);
        return 0;
    }
    dbg_line("find");
    // Rename_isoMountNode's road: the share goes and a copy under the new name (with the flag
    // rule of every copy) is appended, so a renamed share always moves to the end.
    try {
        Share moved = *share;
        moved.name = name;
        settle_flags(moved);
        table.erase(share);
        if (!table.append(std::move(moved))) return no_memory(current);
    } catch (...) {
        return no_memory(current);
    }
    if (isoMount_dbg_flag != 0) print_shares(table.visible_shares());
    return publish(table, true, notice) ? 1 : 0;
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
