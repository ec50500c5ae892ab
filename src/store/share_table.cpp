// The share operations' compact table of shares (store/share_table.hpp).
#include "store/share_table.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "acl/acl.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "registry/registry.hpp"
#include "store/config_file.hpp"

namespace isomount {

bool ShareTable::each(Visit visit, void *ctx) const {
    for (const Share &s : shares_) {
        ShareView v;
        v.t = {s.name, s.comment, s.path, s.mount_path, s.read_list, s.invalid_users, s.available};
        v.media_flag = s.media_flag;
        v.remote_access = s.remote_access;
        v.share_access_locked = s.share_access_locked;
        v.target_path = s.target_path;
        if (!visit(ctx, v)) return false;
    }
    return true;
}

isoMountNode *ShareTable::scratch() noexcept {
    if (!scratch_) scratch_.reset(New_isoMountNode());
    return scratch_.get();
}

bool ShareTable::push(const isoMountNode &rec) noexcept {
    try {
        const ShareView v = view_of(rec);
        Share s;
        s.name = v.t.name;
        s.comment = v.t.comment;
        s.path = v.t.path;
        s.mount_path = v.t.mount_path;
        s.read_list = v.t.read_list;
        s.invalid_users = v.t.invalid_users;
        s.available = v.t.available;
        s.media_flag = v.media_flag;
        s.remote_access = v.remote_access;
        s.share_access_locked = v.share_access_locked;
        s.target_path = v.target_path;
        shares_.push_back(std::move(s));
        return true;
    } catch (const std::bad_alloc &) {
        failed = true;
        return false;
    }
}

bool ShareTable::append(const isoMountNode &rec) noexcept {
    isoMountNode *fresh = scratch();
    if (fresh == nullptr) {
        failed = true;
        return false;
    }
    // What a new record gets: the copied texts over an empty availability word, then the flag
    // rule (which leaves an unknown word empty).
    fresh->available[0] = '\0';
    Dup_isoMountStruct(fresh, &rec);
    return push(*fresh);
}

bool ShareTable::insert(const isoMountNode &node) noexcept {
    char name[ISOMOUNT_NAME_SIZE];
    copy_utf8_text(name, node.name);
    if (name[0] == '\0' || find(name) != nullptr) return false;
    return append(node);
}

const Share *ShareTable::find(const char *name) const noexcept {
    if (name == nullptr || name[0] == '\0') return nullptr;
    for (const Share &s : shares_)
        if (std::strncmp(s.name.c_str(), name, ISOMOUNT_NAME_SIZE) == 0) return &s;
    return nullptr;
}

void ShareTable::remove(const char *name) noexcept {
    if (name == nullptr) return;
    for (auto it = shares_.begin(); it != shares_.end(); ++it) {
        if (std::strncmp(it->name.c_str(), name, ISOMOUNT_NAME_SIZE) != 0) continue;
        shares_.erase(it);
        return;
    }
}

void ShareTable::truncate(std::size_t n) noexcept {
    if (n < shares_.size()) shares_.erase(shares_.begin() + static_cast<std::ptrdiff_t>(n), shares_.end());
}

void ShareTable::to_record(const Share &s, isoMountNode *rec) noexcept {
    // The table's texts come from record fields of the same sizes, so they always fit.
    copy_text(rec->name, s.name.c_str());
    copy_text(rec->comment, s.comment.c_str());
    copy_text(rec->path, s.path.c_str());
    copy_text(rec->mount_path, s.mount_path.c_str());
    copy_text(rec->read_list, s.read_list.c_str());
    copy_text(rec->invalid_users, s.invalid_users.c_str());
    copy_text(rec->available, s.available.c_str());
    rec->media_flag = s.media_flag;
    rec->remote_access = s.remote_access;
    rec->share_access_locked = s.share_access_locked;
    rec->target_path = s.target_path;
}

isoMountList *ShareTable::to_list() const noexcept {
    ListPtr list(static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList))));
    if (!list) return nullptr;
    list->changed = changed;
    for (const Share &s : shares_) {
        CPtr<isoMountNode> rec(New_isoMountNode());
        if (!rec) return nullptr;
        to_record(s, rec.get());
        if (append_record(list.get(), rec.get()) != 1) return nullptr;
        // The table holds what the flag rule made of the share already: not applied twice.
        to_record(s, list->tail);
    }
    return list.release();
}

bool ShareTable::assign(const isoMountList *list) noexcept {
    shares_.clear();
    failed = false;
    changed = list->changed;
    std::int32_t seen = 0;
    for (const isoMountNode *rec = list->head; rec != nullptr && seen < list->count; rec = rec->next, ++seen)
        if (!push(*rec)) return false;
    return true;
}

namespace {

// The load-time access-list check of every share, on one reused record: the check's rules work on
// record fields.
void check_table_lists(ShareTable &table) noexcept {
    isoMountNode *rec = New_isoMountNode();
    if (rec == nullptr) {
        table.failed = true;
        return;
    }
    CPtr<isoMountNode> owned(rec);
    acl::GroupSnapshot groups;
    isoMountList changed {};
    changed.changed = table.changed;
    try {
        for (Share &s : table.shares()) {
            ShareTable::to_record(s, rec);
            acl::check_record_lists(&changed, rec, groups);
            s.read_list = field_text(rec->read_list);
            s.invalid_users = field_text(rec->invalid_users);
        }
    } catch (const std::bad_alloc &) {
        table.failed = true;
    }
    table.changed = changed.changed;
}

}  // namespace

bool load_shares(ShareTable *table) noexcept {
    if (table == nullptr) return false;
    table->shares().clear();
    table->changed = 0;
    table->failed = false;
    if (isoMerge_flag != 0 || isoMount_dbg_flag != 0) {
        // The load's merge-mode numbering and its debug listing are the list's own.
        ListPtr list(isoMount__getInfo());
        return list && table->assign(list.get());
    }
    read_every_volume(table);
    check_table_lists(*table);
    return !table->failed;
}

}  // namespace isomount
