// The share list: records found by name, appended at the tail, changed, renamed, removed and
// released. Other programs of the device read these lists in place, so the list keeps the
// published invariants exactly: `count` records reachable from `head`, the last one `tail`, no two
// records with the same name and none with an empty name.
#include "registry/registry.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "common/debug.hpp"
#include "common/raii.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace isomount {

namespace {

// The first record named `name`, in list order. Always a walk of the list itself: callers may
// change records in place (rename one by writing its name field), so nothing kept beside the list
// could be trusted to agree with it.
isoMountNode *find_record(isoMountList *list, const char *name) noexcept {
    for (isoMountNode *rec = list->head; rec != nullptr; rec = rec->next) {
        if (std::strncmp(rec->name, name, sizeof rec->name) == 0) return rec;
    }
    return nullptr;
}

// Copies the six texts of a record.
void copy_texts(isoMountNode *target, const isoMountNode *source) noexcept {
    copy_utf8_text(target->name, source->name);
    copy_utf8_text(target->comment, source->comment);
    copy_utf8_text(target->path, source->path);
    copy_utf8_text(target->mount_path, source->mount_path);
    copy_utf8_text(target->read_list, source->read_list);
    copy_utf8_text(target->invalid_users, source->invalid_users);
}

// inc_iso_name's search, with the names answered by `taken`: the first free "<base>_<n>" for
// n = first, first + 1, ... (every lower one known to be taken) goes into node->name and is
// printed. Returns n.
int number_name(const char *base, isoMountNode *node, const NameTaken &taken, int first = 2) noexcept {
    // A private copy: `base` may be node->name itself.
    char stem[ISOMOUNT_NAME_SIZE];
    copy_utf8_text(stem, base);
    const std::size_t stem_len = std::strlen(stem);
    char candidate[ISOMOUNT_NAME_SIZE];
    int n = first;
    for (;; ++n) {
        char suffix[16];
        format_text(suffix, sizeof suffix, "_%d", n);
        const std::size_t suffix_len = std::strlen(suffix);
        // On a long base the stem gives way to the suffix: cutting the suffix instead would
        // repeat one candidate for ever, and a name must stay within its field.
        std::size_t keep = stem_len;
        if (keep + suffix_len > sizeof candidate - 1) {
            keep = utf8_cut_length(stem, sizeof candidate - 1 - suffix_len);
        }
        std::memcpy(candidate, stem, keep);
        std::memcpy(candidate + keep, suffix, suffix_len + 1);
        // Every candidate is distinct (it ends in "_<n>"), so a free one is found within
        // count + 1 tries.
        if (!taken(candidate) || n == INT_MAX) break;
    }
    copy_text(node->name, candidate);
    std::printf("inc_iso_name-----[%s]\n", node->name);
    return n;
}

// The insert behind Insert_isoMountNode, with the caller's name checked by `taken` and a taken or
// empty name numbered by `number` in merge mode. `spare`, when given, is the record to append
// (already allocated, so that a rename cannot run out of memory after it has taken the old record
// out); it is always consumed.
template <class Number>
int insert_checked(isoMountList *list, isoMountNode *node, isoMountNode *spare, const NameTaken &taken,
                   Number &&number) noexcept {
    CPtr<isoMountNode> fresh(spare);
    // The caller's name field may lack a terminator: work with the name the record would get.
    char name[ISOMOUNT_NAME_SIZE];
    copy_utf8_text(name, node->name);
    if (name[0] == '\0' || taken(name)) {
        if (isoMerge_flag == 0) return 0;
        // Merge mode keeps every share of the merged files: a taken or empty name is numbered.
        std::printf("pIsoMount_input->name:[%s]\n", name);
        number(name, node);
        std::printf("Insert_isoMountNode----share name:[%s]\n", node->name);
    }
    return append_record(list, node, fresh.release());
}

// The exported insert: names checked along the list, numbered by inc_iso_name.
int insert_walking(isoMountList *list, isoMountNode *node, isoMountNode *spare) noexcept {
    const NameTaken walk = [list](const char *n) { return find_record(list, n) != nullptr; };
    return insert_checked(list, node, spare, walk,
                          [list](const char *base, isoMountNode *rec) { inc_iso_name(base, rec, list); });
}

}  // namespace

int insert_record(isoMountList *list, isoMountNode *node, const NameTaken &taken, NumberHints &hints) noexcept {
    return insert_checked(list, node, nullptr, taken, [&](const char *base, isoMountNode *rec) {
        // A hint is only ever a number whose candidate was free when it was found: it is taken
        // once that share is in, so the search goes on from there.
        try {
            int &next = hints.try_emplace(base, 2).first->second;
            next = number_name(base, rec, taken, next);
        } catch (...) {
            number_name(base, rec, taken);
        }
    });
}

int append_record(isoMountList *list, const isoMountNode *node, isoMountNode *spare) noexcept {
    CPtr<isoMountNode> fresh(spare);
    if (!fresh) fresh.reset(New_isoMountNode());
    if (!fresh) return 0;
    isoMountNode *rec = fresh.release();
    if (list->count == 0) {
        list->head = rec;
        list->count = 1;
    } else {
        list->tail->next = rec;
        ++list->count;
    }
    list->tail = rec;
    copy_texts(rec, node);
    apply_flag_rule(rec, node);
    rec->next = nullptr;
    return 1;
}

namespace {

// printf of a field that callers may have filled in place without a terminator; `format` takes
// it as "%.*s".
template <std::size_t N>
void print_field(const char *format, const char (&field)[N]) noexcept {
    std::printf(format, static_cast<int>(bounded_len(field, N)), field);
}

}  // namespace

isoMountNode *New_isoMountNode() noexcept {
    return static_cast<isoMountNode *>(std::calloc(1, sizeof(isoMountNode)));
}

void apply_flag_rule(isoMountNode *target, const isoMountNode *source) noexcept {
    target->media_flag = source->media_flag;
    target->remote_access = source->remote_access != 0 ? 1 : 0;
    target->share_access_locked = source->share_access_locked != 0 ? 1 : 0;
    target->target_path = source->target_path != 0 ? 1 : 0;
    const std::size_t n = bounded_len(source->available, sizeof source->available);
    if (n == sizeof source->available) return;  // fills the field: none of the known words
    if (n == 0 || std::strcmp(source->available, "yes") == 0) {
        copy_text(target->available, "yes");
    } else if (std::strcmp(source->available, "no") == 0) {
        copy_text(target->available, "no");
    }
}

}  // namespace isomount

using namespace isomount;

void isomount::ListFree::operator()(isoMountList *list) const noexcept {
    if (list == nullptr) return;
    isoMountNode *rec = list->head;
    while (list->count > 0 && rec != nullptr) {
        isoMountNode *next = rec->next;
        std::free(rec);
        rec = next;
        --list->count;
    }
    std::free(list);
}

extern "C" {

ISOMOUNT_API isoMountNode *check_isoMountShareName(isoMountList *list, const char *name) {
    if (list == nullptr || name == nullptr || name[0] == '\0') return nullptr;
    return find_record(list, name);
}

ISOMOUNT_API int Insert_isoMountNode(isoMountList *list, isoMountNode *node) {
    if (list == nullptr || node == nullptr) return 0;
    return insert_walking(list, node, nullptr);
}

ISOMOUNT_API int Modify_isoMountNode(isoMountList *list, const isoMountNode *node) {
    if (list == nullptr || node == nullptr) return 0;
    char name[ISOMOUNT_NAME_SIZE];
    copy_utf8_text(name, node->name);
    isoMountNode *target = check_isoMountShareName(list, name);
    if (target == nullptr) return 0;

    // Build the new texts first: a caller may pass the list's own record as the source.
    char comment[sizeof target->comment];
    char read_list[sizeof target->read_list];
    char invalid_users[sizeof target->invalid_users];
    copy_utf8_text(comment, node->comment);
    copy_utf8_text(read_list, node->read_list);
    if (node->invalid_users[0] == '\0') {
        copy_text(invalid_users, ISOMOUNT_DENY_ENTRY);
    } else {
        // The prefix and the list; a list too long for the field behind the prefix is cut there.
        constexpr std::size_t kPrefix = sizeof ISOMOUNT_DENY_PREFIX - 1;
        copy_text(invalid_users, ISOMOUNT_DENY_PREFIX);
        copy_utf8_text(invalid_users + kPrefix, sizeof invalid_users - kPrefix, node->invalid_users);
    }

    copy_text(target->comment, comment);
    std::memset(target->read_list, 0, sizeof target->read_list);
    copy_text(target->read_list, read_list);
    std::memset(target->invalid_users, 0, sizeof target->invalid_users);
    copy_text(target->invalid_users, invalid_users);
    apply_flag_rule(target, node);
    return 1;
}

ISOMOUNT_API int Dup_isoMountStruct(isoMountNode *target, const isoMountNode *source) {
    if (target == nullptr || source == nullptr) return 0;
    copy_texts(target, source);
    apply_flag_rule(target, source);
    return 1;
}

ISOMOUNT_API int Rename_isoMountNode(isoMountList *list, const char *current, const char *new_name) {
    if (list == nullptr || current == nullptr || current[0] == '\0') return 0;
    isoMountNode *rec = check_isoMountShareName(list, current);
    if (rec == nullptr) return 0;

    // Decide before the record is taken out whether the insert would refuse the new name, so a
    // refused rename never loses the share. Its own name is free for it (it moves to the end).
    char name[ISOMOUNT_NAME_SIZE];
    copy_utf8_text(name, new_name);
    if (isoMerge_flag == 0) {
        if (name[0] == '\0') return 0;
        isoMountNode *other = check_isoMountShareName(list, name);
        if (other != nullptr && other != rec) return 0;
    }
    // Both records are allocated up front: after the old record is released nothing may fail.
    CPtr<isoMountNode> temp(New_isoMountNode());
    CPtr<isoMountNode> spare(New_isoMountNode());
    if (!temp || !spare) return 0;

    dbg_line("find");
    copy_texts(temp.get(), rec);
    apply_flag_rule(temp.get(), rec);
    Remove_nodeByName(list, current);
    copy_text(temp->name, name);
    insert_walking(list, temp.get(), spare.release());
    if (isoMount_dbg_flag != 0) List_isoMountNode(list);
    return 1;
}

ISOMOUNT_API void Remove_nodeByName(isoMountList *list, const char *name) {
    if (list == nullptr || list->count == 0 || name == nullptr || list->head == nullptr) return;
    isoMountNode *prev = nullptr;
    for (isoMountNode *rec = list->head; rec != nullptr; prev = rec, rec = rec->next) {
        if (std::strncmp(rec->name, name, sizeof rec->name) != 0) continue;
        if (prev == nullptr) {
            list->head = rec->next;
        } else {
            prev->next = rec->next;
        }
        if (rec == list->tail) list->tail = prev;
        --list->count;
        std::free(rec);
        return;
    }
}

ISOMOUNT_API int inc_iso_name(const char *base, isoMountNode *node, isoMountList *list) {
    if (base == nullptr || node == nullptr || list == nullptr) return 0;
    // The list's names, gathered once for this call: a merge of many shares of one name tries
    // many candidates, and walking the whole list for each of them would grow with the square of
    // the list. Without memory for it every candidate walks the list.
    std::unordered_set<std::string_view> names;
    try {
        names.reserve(static_cast<std::size_t>(list->count > 0 ? list->count : 0));
        for (const isoMountNode *rec = list->head; rec != nullptr; rec = rec->next)
            names.emplace(rec->name, bounded_len(rec->name, sizeof rec->name));
    } catch (...) {
        return number_name(base, node, [list](const char *n) { return find_record(list, n) != nullptr; });
    }
    return number_name(base, node, [&names](const char *n) { return names.count(std::string_view(n)) != 0; });
}

ISOMOUNT_API void Free_isoMountList(isoMountList *list) { isomount::ListFree{}(list); }

ISOMOUNT_API int List_isoMountNode(isoMountList *list) {
    if (list == nullptr) return 0;
    int printed = 0;
    for (isoMountNode *rec = list->head; rec != nullptr && printed < list->count; rec = rec->next) {
        print_field("name                : [%.*s]\n", rec->name);
        print_field("comment             : [%.*s]\n", rec->comment);
        print_field("path                : [%.*s]\n", rec->path);
        print_field("mount path          : [%.*s]\n", rec->mount_path);
        print_field("read_list           : [%.*s]\n", rec->read_list);
        print_field("invalid_users       : [%.*s]\n", rec->invalid_users);
        std::printf("media_flag          : [%d]\n", rec->media_flag);
        std::printf("remote_access       : [%d]\n", rec->remote_access);
        std::printf("share_access_locked : [%d]\n", rec->share_access_locked);
        std::printf("target_path         : [%d]\n", rec->target_path);
        print_field("available           : [%.*s]\n", rec->available);
        ++printed;
    }
    return printed;
}

ISOMOUNT_API int Is_ListEmpty(isoMountList *list) {
    return (list == nullptr || list->count == 0) ? 1 : 0;
}

}  // extern "C"
