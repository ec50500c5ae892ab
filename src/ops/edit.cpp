// Editing shares that exist: new settings, public access, remote access, a new name, and the
// rename of a user account on every volume. None of them touches a mount.
#include <cstring>

#include "acl/acl.hpp"
#include "common/debug.hpp"
#include "common/last_error.hpp"
#include "common/raii.hpp"
#include "common/switches.hpp"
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
    if (merge_mode()) {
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

using Verb = ShareEdit::Verb;

// What "could not <verb> share '<name>'<after>" says for the edit.
struct VerbText {
    const char *verb, *after;
};
VerbText verb_text(Verb verb) noexcept {
    switch (verb) {
    case Verb::make_public: return {"make", " public"};
    case Verb::remote: return {"switch remote access of", ""};
    case Verb::rename: return {"rename", ""};
    case Verb::modify: break;
    }
    return {"modify", ""};
}

// A text of the edit as the record's field of `size` bytes must hold it.
bool storable_text(const std::optional<std::string> &text, std::size_t size) noexcept {
    return !text || (text->size() < size && storable(text->c_str(), size) && text->find('\0') == std::string::npos);
}

// A scratch record holding the edit's access lists (each fits its field, storable_text), for the
// checks that judge a record's lists.
std::unique_ptr<isoMountNode> lists_record(const ShareEdit &edit, const std::string &read_list,
                                           const std::string &invalid_users) noexcept {
    std::unique_ptr<isoMountNode> rec(new (std::nothrow) isoMountNode {});
    if (!rec) return rec;
    copy_text(rec->name, sizeof rec->name, edit.name.c_str());
    copy_text(rec->read_list, sizeof rec->read_list, read_list.c_str());
    copy_text(rec->invalid_users, sizeof rec->invalid_users, invalid_users.c_str());
    return rec;
}

// The modify's checks of what the edit sets, in the modify's order, before anything is loaded:
// texts the file can hold, a read list that validation would not empty, list entries SMB can
// hold. False with the reason in last_error().
bool settings_admitted(const ShareEdit &edit) noexcept {
    if (edit.name.empty() || !storable_text(edit.comment, ISOMOUNT_NAME_SIZE) ||
        !storable_text(edit.read_list, ISOMOUNT_LIST_SIZE) || !storable_text(edit.invalid_users, ISOMOUNT_LIST_SIZE) ||
        !storable_text(edit.available, ISOMOUNT_AVAILABLE_SIZE) ||
        !storable_text(std::optional<std::string>(edit.name), ISOMOUNT_NAME_SIZE)) {
        const std::string_view shown(edit.name.data(), bounded_len(edit.name.c_str(), ISOMOUNT_NAME_SIZE));
        dbg("input data error! [%.*s]\n", static_cast<int>(shown.size()), shown.data());
        if (edit.name.empty())
            set_last_error_quietly("the share name is empty: nothing changed");
        else
            say_refusal(ISOMOUNT_REFUSE_SETTINGS_TEXT, RefusalSubject{shown, {}}, 0);
        return false;
    }
    if (edit.read_list && read_list_emptied(edit.read_list->c_str())) {
        dbg("every read_list entry would be dropped (public access): share not changed\n");
        say_read_list_emptied(edit.read_list->c_str());
        return false;
    }
    if (edit.read_list || edit.invalid_users) {
        auto rec = lists_record(edit, edit.read_list.value_or(""), edit.invalid_users.value_or(""));
        if (!rec) return no_memory(edit.name.c_str()) != 0;
        // Stored but never served: cifsconf would leave the share out while the change reports done.
        if (list_entry_refusal(*rec) != ISOMOUNT_REFUSE_NONE) return false;
    }
    return true;
}

// The invalid-users list of the edit as it is stored behind the prefix: the deny-all marker
// expanded over `read_list` (the read list as it is after the edit). False with the reason in
// last_error() when it cannot be rebuilt whole or does not fit behind the prefix.
bool expand_deny_list(ShareEdit &edit, const std::string &read_list) noexcept {
    auto rec = lists_record(edit, read_list, *edit.invalid_users);
    if (!rec) return no_memory(edit.name.c_str()) != 0;
    const int rebuilt = acl::apply_deny_all_rule(rec.get());
    try {
        // The caller of a modify sees its marker expanded even when the list then does not fit.
        if (rebuilt == 1 || rebuilt == -1) edit.expanded_invalid_users = rec->invalid_users;
    } catch (...) {
        return no_memory(edit.name.c_str()) != 0;
    }
    if (rebuilt != 1) {
        edit.expanded_invalid_users.reset();
        // Cut, or rebuilt without memory for every read-list user: never stored as complete.
        dbg("invalid_users cannot be rebuilt whole: share not changed\n");
        set_last_error_quietly("the invalid-users list of share '%s' cannot be rebuilt whole (the users it refuses "
                               "do not fit its field, or memory ran out): nothing changed",
                               edit.name.c_str());
        return false;
    }
    if (!deny_list_fits(rec->invalid_users)) {
        dbg("invalid_users does not fit behind %s: share not changed\n", kNobodyPrefix);
        set_last_error_quietly("the invalid-users list of share '%s' does not fit its field behind '%s': nothing "
                               "changed",
                               edit.name.c_str(), kNobodyPrefix);
        edit.applied_deny = false;
        return false;
    }
    edit.applied_deny = true;
    return true;
}

// The settings of the edit onto the stored record, as Modify_isoMountNode copies them. Throws
// std::bad_alloc (the share is then unchanged).
void apply_settings(Share &share, const ShareEdit &edit) {
    Share next = share;
    if (edit.comment) next.comment = *edit.comment;
    if (edit.read_list) next.read_list = *edit.read_list;
    if (edit.applied_deny) {
        const std::string &deny = *edit.expanded_invalid_users;
        next.invalid_users = deny.empty() ? std::string(ISOMOUNT_DENY_ENTRY) : kNobodyPrefix + deny;
    }
    if (edit.clear_lists) {
        next.read_list.clear();
        next.invalid_users.clear();
    }
    if (edit.media_flag) next.media_flag = *edit.media_flag;
    if (edit.remote_access) next.remote_access = as_switch(*edit.remote_access);
    if (edit.share_access_locked) next.share_access_locked = as_switch(*edit.share_access_locked);
    if (edit.target_path) next.target_path = as_switch(*edit.target_path);
    if (edit.available) {
        const std::string &word = *edit.available;
        if (const char *settled = settled_available(word))
            next.available = settled;
    }
    share = std::move(next);
}

// The rename of the edit's share (`share`, one of `table`'s) to its new name, on
// Rename_isoMountNode's road: the share goes and a copy under the new name (with the flag rule
// of every copy) is appended, so a renamed share always moves to the end. The new name is
// written into `stored_name`. 1, or 0 with the reason in last_error().
int rename_in(ShareTable &table, Share *share, const ShareEdit &edit) noexcept {
    if (!edit.new_name) {
        set_last_error_quietly("no new name given for share '%s': nothing renamed", edit.name.c_str());
        return 0;
    }
    char name[ISOMOUNT_NAME_SIZE];
    if (!new_name_for(table, share, edit.new_name->c_str(), name)) {
        dbg("new name refused: share [%s] not renamed\n", edit.name.c_str());
        return 0;
    }
    dbg_line("find");
    try {
        Share moved = *share;
        moved.name = name;
        // The new name is nobody else's (new_name_for): the record is served under it.
        moved.hidden = false;
        settle_flags(moved);
        table.erase(share);
        if (!table.append(std::move(moved))) return no_memory(edit.name.c_str());
    } catch (...) {
        return no_memory(edit.name.c_str());
    }
    unhide_last(table, edit.name.c_str());
    if (debug_on()) print_shares(table.visible_shares());
    return 1;
}

int edit_locked(ShareEdit &edit, Notice &notice) noexcept {
    edit.expanded_invalid_users.reset();
    edit.applied_deny = false;
    edit.stored.reset();
    const bool settings = edit.verb == Verb::modify || edit.comment || edit.read_list || edit.invalid_users ||
                          edit.available;
    if (settings && !settings_admitted(edit)) return 0;
    // The deny list is expanded over the read list the edit gives before anything is loaded, as
    // the modify does; over the stored one once it is loaded otherwise.
    if (edit.invalid_users && edit.read_list && !expand_deny_list(edit, *edit.read_list)) return 0;

    ShareTable table;
    PickFailure why = PickFailure::none;
    Share *share = nullptr;
    if (edit.verb == Verb::rename && edit.volume == 0) {
        // The rename's own debug lines and wording.
        if (!load_shares(&table)) {
            dbg_line("ISO_List is empty");
            if (last_error()[0] == '\0') set_last_error_quietly("no memory to load the shares: nothing renamed");
            return 0;
        }
        if (edit.name.empty() || table.find(edit.name.c_str()) == nullptr) {
            dbg_line("ISO_Name is not exist");
            if (edit.name.empty())
                set_last_error_quietly("no share name given: nothing done");
            else
                say_not_found(edit.name.c_str());
            return 0;
        }
        try {
            const std::vector<const Share *> records = table.all_named(edit.name.c_str());
            if (!recorded_once(edit.name.c_str(), records)) return kEditAmbiguous;
            share = const_cast<Share *>(records.front());
        } catch (...) {
            return no_memory(edit.name.c_str());
        }
    } else {
        share = pick_record(table, RecordChoice{edit.name.c_str(), edit.volume},
                            edit.verb == Verb::make_public || edit.verb == Verb::remote, &why);
        if (why == PickFailure::load && last_error()[0] == '\0')
            set_last_error("no memory to load the shares: nothing done");
        if (share == nullptr) return why == PickFailure::ambiguous ? kEditAmbiguous : 0;
    }
    if (edit.invalid_users && !edit.read_list && !expand_deny_list(edit, share->read_list)) return 0;
    if (edit.read_list && !edit.invalid_users && acl::holds_deny_all(share->invalid_users.c_str())) {
        // A stored deny-all marker refuses everybody who is not on the read list: the new read
        // list is carried into it as when the stored list is given again with it.
        try {
            edit.invalid_users = share->invalid_users;
        } catch (...) {
            return no_memory(edit.name.c_str());
        }
        if (!expand_deny_list(edit, *edit.read_list)) return 0;
    }
    table.note_changed(*share);
    try {
        apply_settings(*share, edit);
    } catch (...) {
        return no_memory(edit.name.c_str());
    }
    if (edit.rename) {
        if (rename_in(table, share, edit) != 1) return 0;
        share = &table.shares().back();
    }
    const VerbText text = verb_text(edit.verb);
    if (!publish(table, edit.report_count, notice)) return failed(0, text.verb, edit.name.c_str(), text.after);
    try {
        edit.stored = *share;
    } catch (...) {
        // The change is stored; only the look at it afterwards is missing.
    }
    return 1;
}

// The modify of a whole record: every setting of the record is set on the edit, each text as
// far as its field holds it (one that fills its field without a terminator is refused as the
// file cannot keep it).
ShareEdit modify_edit(const isoMountNode &node) {
    ShareEdit edit;
    edit.name = field_text(node.name);
    edit.comment = std::string(field_text(node.comment));
    edit.read_list = std::string(field_text(node.read_list));
    edit.invalid_users = std::string(field_text(node.invalid_users));
    edit.available = std::string(field_text(node.available));
    edit.media_flag = node.media_flag;
    edit.remote_access = node.remote_access;
    edit.share_access_locked = node.share_access_locked;
    edit.target_path = node.target_path;
    return edit;
}

// The edit of the share `name` (NULL: the empty name) that one of the operations on a name makes;
// `fill` sets what it changes. 1 when done, 0 otherwise.
template <typename Fill>
int named_edit(const char *name, Verb verb, bool report_count, Fill fill) noexcept {
    ShareEdit edit;
    try {
        if (name != nullptr) edit.name = name;
        fill(edit);
    } catch (...) {
        return no_memory(name != nullptr ? name : "");
    }
    edit.verb = verb;
    edit.report_count = report_count;
    return edit_share(edit) == 1 ? 1 : 0;
}

}  // namespace

int edit_share(ShareEdit &edit) noexcept {
    return run_locked(0, [&edit](Notice &n) { return edit_locked(edit, n); });
}

int read_record(const RecordChoice &choice, Share &out) noexcept {
    clear_last_error();
    ShareTable table;
    PickFailure why = PickFailure::none;
    const Share *share = pick_record(table, choice, false, &why);
    if (share == nullptr) {
        if (why == PickFailure::load && last_error()[0] == '\0') set_last_error("no memory to load the shares");
        return why == PickFailure::ambiguous ? kEditAmbiguous : 0;
    }
    try {
        out = *share;
    } catch (...) {
        set_last_error("no memory to look at share '%s'", choice.name);
        return 0;
    }
    return 1;
}

int modify_share(isoMountNode &node) noexcept {
    ShareEdit edit;
    try {
        edit = modify_edit(node);
    } catch (...) {
        clear_last_error();
        return no_memory(field_text(node.name).data());
    }
    const int result = edit_share(edit);
    // The caller sees its deny-all marker expanded, as the add shows it, whatever came after.
    if (edit.expanded_invalid_users)
        copy_text(node.invalid_users, sizeof node.invalid_users, edit.expanded_invalid_users->c_str());
    return result == 1 ? 1 : 0;
}

int make_public(const char *name) noexcept {
    return named_edit(name, Verb::make_public, false, [](ShareEdit &e) { e.clear_lists = true; });
}

int set_remote(const char *name, int on) noexcept {
    return named_edit(name, Verb::remote, false, [on](ShareEdit &e) { e.remote_access = on; });
}

int rename_share(const char *current, const char *new_name) noexcept {
    return named_edit(current, Verb::rename, true, [new_name](ShareEdit &e) {
        e.rename = true;
        if (new_name != nullptr) e.new_name = std::string(new_name);
    });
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
        for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i)
            platform::apply_user_rename(user2, user1, volume_point(i), ads_enable);
    }
    if (notify != 0) notify_services();
    return 1;
}

}  // namespace isomount::ops
