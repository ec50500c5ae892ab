// The deny-all rule: an invalid-users list holding "#nobody#,#@allaccount#" refuses everybody who
// is not on the read list. When a share is added or modified the marker is replaced by the
// explicit list of users (rebuld_input_data); when shares are loaded, read lists lose the users
// that such a list refuses (check_user_group).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "acl/acl.hpp"
#include "common/debug.hpp"
#include "common/raii.hpp"
#include "common/switches.hpp"
#include "common/text.hpp"

namespace isomount::acl {
namespace {

// Accounts of the device's own services: a rebuilt deny list never names them.
constexpr std::string_view kServiceAccounts[] = {"root", "nobody", "ftp", "sshd", "squeezecenter", "messagebus"};

bool is_service_account(std::string_view name) noexcept {
    for (std::string_view s : kServiceAccounts)
        if (s == name) return true;
    return false;
}

std::string_view node_name(const NameNode *n) noexcept {
    return {n->name, bounded_len(n->name, sizeof n->name)};
}

// Walks the name list from head; with `trace_user`, prints each comparison first (the deny-list
// rebuild's trace).
bool in_name_list(const NameList *names, std::string_view name, const char *trace_user) noexcept {
    if (names == nullptr) return false;
    int32_t seen = 0;
    for (const NameNode *n = names->head; n != nullptr && seen < names->count; n = n->next, ++seen) {
        std::string_view v = node_name(n);
        if (trace_user != nullptr)
            std::printf("###[%.*s][%s]\n", static_cast<int>(v.size()), v.data(), trace_user);
        if (v == name) return true;
    }
    return false;
}

using PasswdEnumeration = Enumeration<setpwent, endpwent>;

// Rewrites `read_list` without the entries for which drop(entry) is true; sets list->changed
// when one was dropped and the rewritten list was stored.
template <typename Drop>
char *filter_read_list(isoMountList *list, char *read_list, Drop &&drop) noexcept {
    if (read_list == nullptr || read_list[0] == '\0') return read_list;
    char work[kWorkSize];
    char rebuilt[kWorkSize];
    load_field(work, read_list);
    ListWriter out(rebuilt, sizeof rebuilt);
    bool dropped = false;
    for_each_entry(work, [&](char *e) {
        dbg(" read from LIST = %s\n", e);
        if (drop(e)) {
            dropped = true;
        } else {
            out.add(e);
        }
    });
    // A list that was not in canonical form can grow past its field; it then stays as it was.
    // That only keeps names on the read list that the deny list refuses anyway.
    if (!out.store(read_list)) return read_list;
    if (debug_trace()) std::printf("$$$[%s]\n", read_list);
    if (dropped && list != nullptr) list->changed = 1;
    return read_list;
}

// The deny list expanded into a name list (nullptr without memory).
NameListPtr deny_names(const char *invalid_users, GroupSource &groups) noexcept {
    NameListPtr names(new_name_list());
    if (!names) return names;
    char work[kWorkSize];
    load_field(work, invalid_users);
    for_each_entry(work, [&](char *e) { expand_entry(names.get(), e, groups, nullptr); });
    return names;
}

// The load-time rule spelled out: expand the deny list into a name list, filter.
void apply_deny_all_by_name_list(isoMountList *list, char *read_list, const char *invalid_users,
                                 GroupSource &groups) noexcept {
    if (NameListPtr names = deny_names(invalid_users, groups)) drop_listed(list, names.get(), read_list);
}

// The same rule answered from the snapshot's member sets, without building a name list: a
// deny list naming a group of thousands would otherwise copy every member for every share.
// False, and nothing changed, when a group has no member set or memory runs out.
bool apply_deny_all_by_sets(isoMountList *list, char *read_list, const char *invalid_users,
                            GroupSnapshot &groups) noexcept {
    try {
        char work[kWorkSize];
        load_field(work, invalid_users);
        std::vector<std::string_view> users;
        std::vector<const std::unordered_set<std::string_view> *> members;
        bool usable = true;
        for_each_entry(work, [&](char *e) {
            if (e[0] == '@') {
                const auto *set = groups.member_set(e + 1);
                if (set == nullptr) usable = false;
                else members.push_back(set);
            } else if (std::strlen(e) <= kNameMax) {
                users.emplace_back(e);
            }
        });
        if (!usable) return false;
        filter_read_list(list, read_list, [&](const char *e) noexcept {
            std::string_view v(e);
            if (v.size() > kNameMax) return false;  // no name list could hold it
            for (std::string_view u : users)
                if (u == v) return true;
            for (const auto *set : members)
                if (set->count(v) != 0) return true;
            return false;
        });
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

char *rebuild_deny_list(NameList *except, char *invalid_users) noexcept {
    const bool trace = debug_trace();
    if (trace) std::printf("$$$list[%.*s]\n", static_cast<int>(bounded_len(invalid_users, kFieldSize)), invalid_users);

    // Walking the name list for every user is users x names comparisons; a read list naming a
    // large group makes that hundreds of millions. A set gives the same answer. The trace shows
    // each comparison of the walk, printed beside the set's answer: debug output never chooses
    // how the list is rebuilt.
    std::unordered_set<std::string_view> exempt;
    bool use_set = false;
    {
        try {
            int32_t seen = 0;
            for (const NameNode *n = except->head; n != nullptr && seen < except->count; n = n->next, ++seen)
                exempt.insert(node_name(n));
            use_set = true;
        } catch (...) {
            exempt.clear();
        }
    }

    char result[kWorkSize];
    ListWriter out(result, sizeof result);
    {
        PasswdEnumeration users;
        while (passwd *pw = getpwent()) {
            // A user without a name cannot be refused by name.
            if (pw->pw_name == nullptr || pw->pw_name[0] == '\0' || is_service_account(pw->pw_name)) continue;
            if (trace) in_name_list(except, pw->pw_name, pw->pw_name);  // the trace alone
            const bool skip = use_set ? exempt.count(pw->pw_name) != 0 : in_name_list(except, pw->pw_name, nullptr);
            if (skip) continue;
            out.add(pw->pw_name);
            // A deny list that does not fit is never stored in part: the users behind the cut
            // would silently get access. No need to read further.
            if (out.overflowed()) break;
        }
    }
    if (out.overflowed()) return nullptr;
    if (trace) std::printf("$$$[%s]\n", out.text());
    out.store(invalid_users);
    return invalid_users;
}

int apply_deny_all_rule(isoMountNode *node) noexcept {
    NameListPtr names(new_name_list());
    if (!names || node == nullptr) {
        dbg_line("rebuld_input_data node ptr NULL ");
        return 0;
    }
    // The marker is looked for in the list exactly as the caller gave it.
    if (!holds_deny_all(node->invalid_users)) return 1;
    if (node->read_list[0] == '\0') {
        dbg_line("rebuld_input_data node return ");
        return 1;
    }
    char work[kWorkSize];
    load_field(work, node->read_list);
    GroupSnapshot groups;
    bool out_of_memory = false;
    for_each_entry(work, [&](char *e) { expand_entry(names.get(), e, groups, &out_of_memory); });
    // A read-list user missing from the name list would land on the deny list and be refused
    // although the read list grants access: refuse the change instead.
    if (out_of_memory) return 0;
    return rebuild_deny_list(names.get(), node->invalid_users) != nullptr ? 1 : -1;
}

char *drop_listed(isoMountList *list, NameList *names, char *read_list) noexcept {
    // An entry is compared whole, "@" included: a group entry never equals a user name.
    return filter_read_list(list, read_list, [names](const char *e) noexcept { return in_name_list(names, e, nullptr); });
}

namespace {

// True when validation would hand both lists back byte for byte and no deny-all marker asks for
// the read list to be filtered; the split state is then left as a walk of the lists leaves it.
bool lists_stay(const char *read_list, const char *invalid_users, GroupSnapshot &groups) noexcept {
    if (!validation_keeps(read_list, groups) || !validation_keeps(invalid_users, groups) ||
        holds_deny_all(invalid_users))
        return false;
    if (read_list[0] != '\0' || invalid_users[0] != '\0') abandon_split();
    return true;
}

// The load-time check of one share's two lists (kFieldSize fields); `list` is only told (its
// `changed`) when an entry was dropped. The first `kept` bytes of the read list are what a read
// list that would be emptied gets back.
void check_lists(isoMountList *list, char *read_list, char *invalid_users, std::string_view name,
                 GroupSnapshot &groups, std::size_t kept = kFieldSize) noexcept {
    // Nearly every stored share: both lists canonical, every group known, no deny-all marker.
    // Nothing below would change a byte of it.
    if (lists_stay(read_list, invalid_users, groups)) return;
    // An empty read list lets everybody in. A read list that the checks below would empty (its
    // groups gone for a moment, its users all refused) is kept as stored: the next commit would
    // otherwise write the empty list back and make the share public for good.
    char stored[kFieldSize];
    std::memcpy(stored, read_list, kept);
    const int32_t changed = list->changed;
    validate_list(read_list, groups);
    validate_list(invalid_users, groups);
    if (holds_deny_all(invalid_users)) {
        // Debug output shows the name list; the rule is answered the same way with or without it.
        if (debug_on())
            if (NameListPtr names = deny_names(invalid_users, groups)) print_name_list(names.get());
        if (!apply_deny_all_by_sets(list, read_list, invalid_users, groups))
            apply_deny_all_by_name_list(list, read_list, invalid_users, groups);
    }
    if (read_list[0] == '\0' && stored[0] != '\0') {
        dbg("read list [%.*s] of %.*s would become empty: kept as stored\n",
            static_cast<int>(bounded_len(stored, kept)), stored, static_cast<int>(name.size()), name.data());
        std::memcpy(read_list, stored, kept);
        list->changed = changed;
    }
}

}  // namespace

void check_record_lists(isoMountList *list, isoMountNode *rec, GroupSnapshot &groups) noexcept {
    check_lists(list, rec->read_list, rec->invalid_users, std::string_view(rec->name, bounded_len(rec->name, sizeof rec->name)),
                groups);
}

bool check_share_lists(std::string &read_list, std::string &invalid_users, std::string_view name,
                       std::int32_t &changed, GroupSnapshot &groups) {
    // Lists without entries have nothing to check, and lists the check keeps need no copy.
    if (read_list.empty() && invalid_users.empty()) return false;
    if (lists_stay(read_list.c_str(), invalid_users.c_str(), groups)) return false;
    // Only the texts count: the bytes after their terminators are never read back.
    char read[kFieldSize];
    char deny[kFieldSize];
    copy_text(read, read_list.c_str());
    copy_text(deny, invalid_users.c_str());
    isoMountList told {};
    told.changed = changed;
    // Only the text and its terminator need keeping (the copy cuts a text too long for the field).
    check_lists(&told, read, deny, name, groups, std::min(read_list.size() + 1, kFieldSize));
    const bool rewritten = read_list != field_text(read) || invalid_users != field_text(deny);
    read_list = field_text(read);
    invalid_users = field_text(deny);
    changed = told.changed;
    return rewritten;
}

void check_share_lists(isoMountList *list) noexcept {
    if (list == nullptr) return;
    GroupSnapshot groups;
    int32_t seen = 0;
    for (isoMountNode *rec = list->head; rec != nullptr && seen < list->count; rec = rec->next, ++seen)
        check_record_lists(list, rec, groups);
}

}  // namespace isomount::acl
