// The share list (registry/registry.hpp).
#include "registry/registry.hpp"

#include <cstddef>
#include <cstdint>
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
#include "store/config_file.hpp"
#include "store/share_table.hpp"
#include "store/store.hpp"

namespace isomount {

namespace {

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

std::string word_of(const isoMountNode &rec) {
    return std::string(rec.available, bounded_len(rec.available, sizeof rec.available));
}

// The settings of `s` into `rec`; the word only when the flag rule changed it from `before`, so
// that an unknown word leaves the record's bytes as they were.
void put_settings(isoMountNode *rec, const Share &s, const std::string &before) noexcept {
    rec->media_flag = s.media_flag;
    rec->remote_access = s.remote_access;
    rec->share_access_locked = s.share_access_locked;
    rec->target_path = s.target_path;
    if (s.available != before) copy_text(rec->available, s.available.c_str());
}

// Insert_isoMountNode's insert (and a rename's, with its `spare`): the caller's record holds the
// numbered name afterwards, as it always has.
int insert_into(isoMountList *list, isoMountNode *node, InsertMode mode, isoMountNode *spare) noexcept {
    RecordList into(list, spare);
    try {
        Share share = share_from_record(*node);
        const std::string given = share.name;
        if (insert_share(into, share, mode) != Inserted::added) return 0;
        if (given != share.name) copy_text(node->name, share.name.c_str());
        return 1;
    } catch (...) {
        return 0;
    }
}

}  // namespace

namespace {

// The published record's field of each field of the share that it holds.
struct RecordField {
    std::string Share::*text;
    std::int32_t Share::*number;
    std::size_t offset, size;
};
#define ISOMOUNT_RECORD_TEXT(member) \
    RecordField { &Share::member, nullptr, offsetof(isoMountNode, member), sizeof(isoMountNode::member) }
#define ISOMOUNT_RECORD_NUMBER(member) \
    RecordField { nullptr, &Share::member, offsetof(isoMountNode, member), sizeof(isoMountNode::member) }
const RecordField kRecordFields[] = {
    ISOMOUNT_RECORD_TEXT(name),
    ISOMOUNT_RECORD_TEXT(comment),
    ISOMOUNT_RECORD_TEXT(path),
    ISOMOUNT_RECORD_TEXT(mount_path),
    ISOMOUNT_RECORD_TEXT(read_list),
    ISOMOUNT_RECORD_TEXT(invalid_users),
    ISOMOUNT_RECORD_NUMBER(media_flag),
    ISOMOUNT_RECORD_NUMBER(remote_access),
    ISOMOUNT_RECORD_NUMBER(share_access_locked),
    ISOMOUNT_RECORD_NUMBER(target_path),
    ISOMOUNT_RECORD_TEXT(available),
};
#undef ISOMOUNT_RECORD_TEXT
#undef ISOMOUNT_RECORD_NUMBER

// The record's field of the share's field `f`, or nullptr for a field the record lacks.
const RecordField *record_field(const ShareField &f) noexcept {
    for (const RecordField &r : kRecordFields)
        if ((f.kind == FieldKind::text && r.text == f.text) || (f.kind == FieldKind::number && r.number == f.number))
            return &r;
    return nullptr;
}

}  // namespace

ShareView view_of(const isoMountNode &rec) noexcept {
    const char *base = reinterpret_cast<const char *>(&rec);
    ShareView v;
    for (const ShareField &f : kShareFields) {
        const RecordField *r = record_field(f);
        if (r == nullptr) continue;
        if (f.kind == FieldKind::number) {
            std::memcpy(&(v.*f.view_number), base + r->offset, sizeof(std::int32_t));
        } else {
            v.t.*f.view = std::string_view(base + r->offset, bounded_len(base + r->offset, r->size));
        }
    }
    return v;
}

Share share_from_record(const isoMountNode &rec) {
    Share s = share_of(view_of(rec));
    // The record's fields, not the share's limits, bound what a caller's record can give.
    for (const RecordField &r : kRecordFields)
        if (r.text != nullptr && (s.*r.text).size() > r.size - 1)
            (s.*r.text).resize(utf8_cut_length((s.*r.text).data(), r.size - 1));
    return s;
}

void to_record(const Share &share, isoMountNode *rec) noexcept {
    char *base = reinterpret_cast<char *>(rec);
    for (const RecordField &r : kRecordFields) {
        if (r.number != nullptr) {
            std::memcpy(base + r.offset, &(share.*r.number), sizeof(std::int32_t));
            continue;
        }
        const std::string &text = share.*r.text;
        const std::size_t n = text.size() < r.size ? text.size() : utf8_cut_length(text.data(), r.size - 1);
        std::memcpy(base + r.offset, text.data(), n);
        base[r.offset + n] = '\0';
    }
}

bool RecordShares::each(Visit visit, void *ctx) const {
    const int listed = list_ != nullptr ? list_->count : 0;
    int seen = 0;
    for (const isoMountNode *rec = list_ != nullptr ? list_->head : nullptr; rec != nullptr && seen < listed;
         rec = rec->next, ++seen) {
        if (!visit(ctx, view_of(*rec))) return false;
    }
    return true;
}

bool save_volume_iso_xml(isoMountList *list, const char *path, int index) noexcept {
    return save_volume_iso_xml(RecordShares(list), path, index);
}

bool write_config_document(isoMountList *list, int index, int fd) noexcept {
    return write_config_document(RecordShares(list), index, fd);
}

bool write_config_document(isoMountList *list, int index, std::string &out) noexcept {
    return write_config_document(RecordShares(list), index, out);
}

bool isoMount_commit(isoMountList *list) noexcept {
    if (list == nullptr) return false;
    return commit_shares(RecordShares(list));
}

RecordList::RecordList(isoMountList *list, isoMountNode *spare) noexcept : list_(list), spare_(spare) {}

RecordList::~RecordList() { std::free(spare_); }

bool RecordList::taken(std::string_view name) const {
    // A numbering tries many candidates: the list's names are gathered once, at the second
    // look-up (walking the whole list for each candidate would grow with the square of the list);
    // without memory for them every look-up walks the list.
    if (++lookups_ == 2 && !indexed_) {
        try {
            names_.reserve(static_cast<std::size_t>(list_->count > 0 ? list_->count : 0) + 16);
            for (const isoMountNode *rec = list_->head; rec != nullptr; rec = rec->next)
                names_.emplace(rec->name, bounded_len(rec->name, sizeof rec->name));
            indexed_ = true;
        } catch (...) {
            names_.clear();
        }
    }
    if (indexed_) return names_.count(name) != 0;
    for (const isoMountNode *rec = list_->head; rec != nullptr; rec = rec->next)
        if (std::string_view(rec->name, bounded_len(rec->name, sizeof rec->name)) == name) return true;
    return false;
}

bool RecordList::add(Share &share) {
    isoMountNode *rec = spare_ != nullptr ? spare_ : New_isoMountNode();
    spare_ = nullptr;
    if (rec == nullptr) return false;
    to_record(share, rec);
    link_at_tail(list_, rec);
    if (indexed_) {
        try {
            names_.emplace(rec->name, bounded_len(rec->name, sizeof rec->name));
        } catch (...) {
            // An index without the name would call it free: walk the list from now on.
            indexed_ = false;
            names_.clear();
        }
    }
    return true;
}

isoMountNode *New_isoMountNode() noexcept {
    return static_cast<isoMountNode *>(std::calloc(1, sizeof(isoMountNode)));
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

int insert_node(isoMountList *list, isoMountNode *node, InsertMode mode) noexcept {
    return insert_into(list, node, mode, nullptr);
}

int modify_node(isoMountList *list, const isoMountNode *node) noexcept {
    char name[ISOMOUNT_NAME_SIZE];
    copy_utf8_text(name, node->name);
    isoMountNode *target = name[0] != '\0' ? find_record(list, name) : nullptr;
    if (target == nullptr) return 0;
    // The new settings are made apart first: a caller may pass the list's own record as the
    // source.
    Share changed;
    try {
        changed.available = word_of(*target);
        const std::string before = changed.available;
        modify_share(changed, share_from_record(*node));
        copy_text(target->comment, changed.comment.c_str());
        std::memset(target->read_list, 0, sizeof target->read_list);
        copy_text(target->read_list, changed.read_list.c_str());
        std::memset(target->invalid_users, 0, sizeof target->invalid_users);
        copy_text(target->invalid_users, changed.invalid_users.c_str());
        put_settings(target, changed, before);
    } catch (...) {
        return 0;
    }
    return 1;
}

void dup_node(isoMountNode *target, const isoMountNode *source) noexcept {
    try {
        const Share settings = share_from_record(*source);
        Share copy = settings;
        copy.available = word_of(*target);
        const std::string before = copy.available;
        apply_flag_rule(copy, settings);
        // The texts; the word goes by the flag rule alone.
        char word[sizeof target->available];
        std::memcpy(word, target->available, sizeof word);
        to_record(copy, target);
        std::memcpy(target->available, word, sizeof word);
        put_settings(target, copy, before);
    } catch (...) {
    }
}

int rename_node(isoMountList *list, const char *current, const char *new_name, InsertMode mode) noexcept {
    isoMountNode *rec = find_record(list, current);
    if (rec == nullptr) return 0;

    // Decide before the record is taken out whether the insert would refuse the new name, so a
    // refused rename never loses the share. Its own name is free for it (it moves to the end).
    char name[ISOMOUNT_NAME_SIZE];
    copy_utf8_text(name, new_name);
    if (mode == InsertMode::refuse) {
        if (name[0] == '\0') return 0;
        isoMountNode *other = find_record(list, name);
        if (other != nullptr && other != rec) return 0;
    }
    // Everything is allocated up front (the record, the share, room for a numbered name): after
    // the old record is released nothing may fail.
    CPtr<isoMountNode> spare(New_isoMountNode());
    if (!spare) return 0;
    Share moved;
    try {
        moved = share_from_record(*rec);
        moved.name.reserve(ISOMOUNT_NAME_SIZE);
        moved.name = name;
    } catch (...) {
        return 0;
    }

    dbg_line("find");
    remove_node(list, current);
    RecordList into(list, spare.release());
    try {
        insert_share(into, moved, mode);
    } catch (...) {
    }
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
    const RecordList names(list);
    return number_name(base, node->name, [&names](const char *n) { return names.taken(n); });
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

isoMountList *list_of(const ShareTable &table) noexcept {
    ListPtr list(static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList))));
    if (!list) return nullptr;
    list->changed = table.changed;
    for (const Share &s : table.shares()) {
        // The table holds what the flag rule made of the share already: not applied twice.
        if (!s.hidden && !append_share(list.get(), s)) return nullptr;
    }
    return list.release();
}

isoMountList *load_list() noexcept {
    ShareTable table;
    // A load that ran out of memory is not every share: a caller that commits it would lose the
    // others.
    isoMountList *list = load_shares(&table) ? list_of(table) : nullptr;
    if (list == nullptr) std::puts("isoMount__getInfo Can not alloc iso mount list ");
    return list;
}

int print_list(isoMountList *list) noexcept { return print_shares(RecordShares(list)); }

}  // namespace isomount
