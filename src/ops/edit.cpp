// Editing shares that exist: new settings, public access, remote access, a new name, and the
// rename of a user account on every volume. None of them touches a mount.
#include <cstring>

#include "acl/acl.hpp"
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
        // Shown as a record would hold it: cut to the name field.
        say_refusal(r, RefusalSubject{std::string_view(new_name, bounded_len(new_name, ISOMOUNT_NAME_SIZE - 1)), {}},
                    0);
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
    set_last_error("no memory to change share '%s': nothing stored", name);
    return 0;
}

int mod_share(isoMountNode *node, Notice &notice) noexcept {
    if (!settings_storable(*node) || node->name[0] == '\0') {
        dbg("input data error! [%.*s]\n", static_cast<int>(bounded_len(node->name, sizeof node->name)),
            node->name);
        if (node->name[0] == '\0')
            set_last_error_quietly("the share name is empty: nothing changed");
        else
            say_refusal(ISOMOUNT_REFUSE_SETTINGS_TEXT, *node, 0);
        return 0;
    }
    if (read_list_emptied(node->read_list)) {
        dbg("every read_list entry would be dropped (public access): share not changed\n");
        say_read_list_emptied(node->read_list);
        return 0;
    }
    // Stored but never served: cifsconf would leave the share out while the change reports done.
    if (list_entry_refusal(*node) != ISOMOUNT_REFUSE_NONE) return 0;
    if (acl::apply_deny_all_rule(node) != 1) {
        // Cut, or rebuilt without memory for every read-list user: never stored as complete.
        dbg("invalid_users cannot be rebuilt whole: share not changed\n");
        set_last_error_quietly("the invalid-users list of share '%s' cannot be rebuilt whole (the users it refuses "
                               "do not fit its field, or memory ran out): nothing changed",
                               node->name);
        return 0;
    }
    if (!deny_list_fits(node->invalid_users)) {
        dbg("invalid_users does not fit behind %s: share not changed\n", kNobodyPrefix);
        set_last_error_quietly("the invalid-users list of share '%s' does not fit its field behind '%s': nothing "
                               "changed",
                               node->name, kNobodyPrefix);
        return 0;
    }
    ShareTable table;
    Share *share = load_and_find(table, node->name, false);
    if (share == nullptr) return 0;
    try {
        isomount::modify_share(*share, *node);
    } catch (...) {
        return no_memory(node->name);
    }
    return publish(table, true, notice) ? 1 : failed(0, "modify", node->name);
}

int public_on(const char *name, Notice &notice) noexcept {
    ShareTable table;
    Share *share = load_and_find(table, name, true);
    if (share == nullptr) return 0;
    share->read_list.clear();
    share->invalid_users.clear();
    return publish(table, false, notice) ? 1 : failed(0, "make", name, " public");
}

int remote(const char *name, int on, Notice &notice) noexcept {
    ShareTable table;
    Share *share = load_and_find(table, name, true);
    if (share == nullptr) return 0;
    share->remote_access = on != 0 ? 1 : 0;
    return publish(table, false, notice) ? 1 : failed(0, "switch remote access of", name);
}

int rename_locked(const char *current, const char *new_name, Notice &notice) noexcept {
    ShareTable table;
    if (!load_shares(&table)) {
        dbg_line("ISO_List is empty");
        if (last_error()[0] == '\0') set_last_error_quietly("no memory to load the shares: nothing renamed");
        return 0;
    }
    const Share *share = current != nullptr ? table.find(current) : nullptr;
    if (share == nullptr) {
        dbg_line("ISO_Name is not exist");
        if (current == nullptr || current[0] == '\0')
            set_last_error_quietly("no share name given: nothing done");
        else
            say_not_found(current);
        return 0;
    }
    try {
        if (!recorded_once(current, table.all_named(current))) return 0;
    } catch (...) {
        return no_memory(current);
    }
    if (new_name == nullptr) {
        set_last_error_quietly("no new name given for share '%s': nothing renamed", current);
        return 0;
    }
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
    return publish(table, true, notice) ? 1 : failed(0, "rename", current);
}

}  // namespace

int modify_share(isoMountNode &node) noexcept {
    return run_locked(0, [&node](Notice &n) { return mod_share(&node, n); });
}

int make_public(const char *name) noexcept {
    return run_locked(0, [name](Notice &n) { return public_on(name, n); });
}

int set_remote(const char *name, int on) noexcept {
    return run_locked(0, [name, on](Notice &n) { return remote(name, on, n); });
}

int rename_share(const char *current, const char *new_name) noexcept {
    return run_locked(0, [current, new_name](Notice &n) { return rename_locked(current, new_name, n); });
}

int rename_user(const char *user1, const char *user2, int notify) noexcept {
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

}  // namespace isomount::ops
