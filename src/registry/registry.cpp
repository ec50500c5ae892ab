// The share list (registry/registry.hpp).
#include "registry/registry.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "common/debug.hpp"
#include "common/raii.hpp"
#include "common/switches.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "store/share.hpp"

namespace isomount {

namespace {

// Copies the six texts of a record, each cut to its field.
void copy_texts(isoMountNode *target, const isoMountNode *source) noexcept {
    for (const ShareField &f : kShareFields)
        if (f.kind == FieldKind::text && f.text != &Share::available)
            copy_utf8_text(record_text(*target, f), f.record_size, record_text(*source, f));
}

void link_at_tail(isoMountList *list, isoMountNode *rec) noexcept {
    rec->next = nullptr;
    if (list->count == 0) {
        list->head = rec;
        list->count = 1;
    } else {
        list->tail->next = rec;
        ++list->count;
    }
    list->tail = rec;
}

// A copy of `node` at the tail, with the flag rule. `spare`, when given, is the record to fill
// (already allocated, so that a rename cannot run out of memory after it has taken the old record
// out); it is always consumed.
int append_record(isoMountList *list, const isoMountNode *node, isoMountNode *spare) noexcept {
    CPtr<isoMountNode> fresh(spare);
    if (!fresh) fresh.reset(New_isoMountNode());
    if (!fresh) return 0;
    isoMountNode *rec = fresh.release();
    copy_texts(rec, node);
    apply_flag_rule(rec, node);
    link_at_tail(list, rec);
    return 1;
}

// The insert behind Insert_isoMountNode: an empty or taken name is refused, or numbered in merge
// mode. `spare` as for append_record.
int insert_into(isoMountList *list, isoMountNode *node, isoMountNode *spare) noexcept {
    CPtr<isoMountNode> fresh(spare);
    // The caller's name field may lack a terminator: work with the name the record would get.
    char name[ISOMOUNT_NAME_SIZE];
    copy_utf8_text(name, node->name);
    if (name[0] == '\0' || find_record(list, name) != nullptr) {
        if (!merge_mode()) return 0;
        // Merge mode keeps every share of the merged files: a taken or empty name is numbered.
        std::printf("pIsoMount_input->name:[%s]\n", name);
        number_in_list(name, node, list);
        std::printf("Insert_isoMountNode----share name:[%s]\n", node->name);
    }
    return append_record(list, node, fresh.release());
}

}  // namespace

isoMountNode *New_isoMountNode() noexcept {
    return static_cast<isoMountNode *>(std::calloc(1, sizeof(isoMountNode)));
}

void apply_flag_rule(isoMountNode *target, const isoMountNode *source) noexcept {
    target->media_flag = source->media_flag;
    target->remote_access = as_switch(source->remote_access);
    target->share_access_locked = as_switch(source->share_access_locked);
    target->target_path = as_switch(source->target_path);
    const std::size_t n = bounded_len(source->available, sizeof source->available);
    if (const char *word = settled_available(std::string_view(source->available, n), n == sizeof source->available))
        copy_text(target->available, word);
}

int append_share(isoMountList *list, const Share &share) noexcept {
    isoMountNode *rec = New_isoMountNode();
    if (rec == nullptr) return 0;
    to_record(share, rec);
    link_at_tail(list, rec);
    return 1;
}

isoMountNode *find_record(isoMountList *list, const char *name) noexcept {
    for (isoMountNode *rec = list->head; rec != nullptr; rec = rec->next) {
        if (std::strncmp(rec->name, name, sizeof rec->name) == 0) return rec;
    }
    return nullptr;
}

int insert_node(isoMountList *list, isoMountNode *node) noexcept { return insert_into(list, node, nullptr); }

int modify_node(isoMountList *list, const isoMountNode *node) noexcept {
    char name[ISOMOUNT_NAME_SIZE];
    copy_utf8_text(name, node->name);
    isoMountNode *target = name[0] != '\0' ? find_record(list, name) : nullptr;
    if (target == nullptr) return 0;
    // The new settings are made apart first: a caller may pass the list's own record as the
    // source.
    Share changed;
    try {
        modify_share(changed, *node);
    } catch (...) {
        return 0;
    }
    copy_text(target->comment, changed.comment.c_str());
    std::memset(target->read_list, 0, sizeof target->read_list);
    copy_text(target->read_list, changed.read_list.c_str());
    std::memset(target->invalid_users, 0, sizeof target->invalid_users);
    copy_text(target->invalid_users, changed.invalid_users.c_str());
    apply_flag_rule(target, node);
    return 1;
}

void dup_node(isoMountNode *target, const isoMountNode *source) noexcept {
    copy_texts(target, source);
    apply_flag_rule(target, source);
}

int rename_node(isoMountList *list, const char *current, const char *new_name) noexcept {
    isoMountNode *rec = find_record(list, current);
    if (rec == nullptr) return 0;

    // Decide before the record is taken out whether the insert would refuse the new name, so a
    // refused rename never loses the share. Its own name is free for it (it moves to the end).
    char name[ISOMOUNT_NAME_SIZE];
    copy_utf8_text(name, new_name);
    if (!merge_mode()) {
        if (name[0] == '\0') return 0;
        isoMountNode *other = find_record(list, name);
        if (other != nullptr && other != rec) return 0;
    }
    // Both records are allocated up front: after the old record is released nothing may fail.
    CPtr<isoMountNode> temp(New_isoMountNode());
    CPtr<isoMountNode> spare(New_isoMountNode());
    if (!temp || !spare) return 0;

    dbg_line("find");
    dup_node(temp.get(), rec);
    remove_node(list, current);
    copy_text(temp->name, name);
    insert_into(list, temp.get(), spare.release());
    if (debug_on()) print_list(list);
    return 1;
}

void remove_node(isoMountList *list, const char *name) noexcept {
    if (list->count == 0 || list->head == nullptr) return;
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

int number_in_list(const char *base, isoMountNode *node, isoMountList *list) noexcept {
    // The list's names, gathered once for this call: a merge of many shares of one name tries
    // many candidates, and walking the whole list for each of them would grow with the square of
    // the list. Without memory for it every candidate walks the list.
    std::unordered_set<std::string_view> names;
    try {
        names.reserve(static_cast<std::size_t>(list->count > 0 ? list->count : 0));
        for (const isoMountNode *rec = list->head; rec != nullptr; rec = rec->next)
            names.emplace(rec->name, bounded_len(rec->name, sizeof rec->name));
    } catch (...) {
        return number_name(base, node->name, [list](const char *n) { return find_record(list, n) != nullptr; });
    }
    return number_name(base, node->name, [&names](const char *n) { return names.count(std::string_view(n)) != 0; });
}

void free_list(isoMountList *list) noexcept {
    isoMountNode *rec = list->head;
    while (list->count > 0 && rec != nullptr) {
        isoMountNode *next = rec->next;
        std::free(rec);
        rec = next;
        --list->count;
    }
    std::free(list);
}

int print_list(isoMountList *list) noexcept { return print_shares(RecordShares(list)); }

}  // namespace isomount
