// The share operations' compact table of shares (store/share_table.hpp).
#include "store/share_table.hpp"

#include <cstdio>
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

bool ShareTable::assign_from(Share &s, const isoMountNode &rec) noexcept {
    try {
        const ShareView v = view_of(rec);
        Share fresh;
        fresh.name = v.t.name;
        fresh.comment = v.t.comment;
        fresh.path = v.t.path;
        fresh.mount_path = v.t.mount_path;
        fresh.read_list = v.t.read_list;
        fresh.invalid_users = v.t.invalid_users;
        fresh.available = v.t.available;
        fresh.media_flag = v.media_flag;
        fresh.remote_access = v.remote_access;
        fresh.share_access_locked = v.share_access_locked;
        fresh.target_path = v.target_path;
        fresh.hidden = s.hidden;
        s = std::move(fresh);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool ShareTable::push(const isoMountNode &rec, bool hidden) noexcept {
    try {
        Share s;
        s.hidden = hidden;
        if (!assign_from(s, rec)) throw std::bad_alloc();
        shares_.push_back(std::move(s));
        return true;
    } catch (const std::bad_alloc &) {
        failed = true;
        return false;
    }
}

bool ShareTable::append_hidden(const isoMountNode &rec) noexcept {
    // As the reader read it: the record is not this load's to change.
    return push(rec, true);
}

std::size_t ShareTable::visible() const noexcept {
    std::size_t n = 0;
    for (const Share &s : shares_)
        if (!s.hidden) ++n;
    return n;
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
        if (!s.hidden && std::strncmp(s.name.c_str(), name, ISOMOUNT_NAME_SIZE) == 0) return &s;
    return nullptr;
}

Share *ShareTable::find(const char *name) noexcept {
    return const_cast<Share *>(static_cast<const ShareTable *>(this)->find(name));
}

std::vector<const Share *> ShareTable::all_named(const char *name) const {
    std::vector<const Share *> out;
    if (name == nullptr || name[0] == '\0') return out;
    for (const Share &s : shares_)
        if (std::strncmp(s.name.c_str(), name, ISOMOUNT_NAME_SIZE) == 0) out.push_back(&s);
    return out;
}

void ShareTable::remove(const char *name) noexcept { erase(find(name)); }

void ShareTable::erase(const Share *share) noexcept {
    if (share == nullptr || shares_.empty() || share < shares_.data() || share >= shares_.data() + shares_.size())
        return;
    shares_.erase(shares_.begin() + (share - shares_.data()));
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
        if (s.hidden) continue;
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
            if (s.hidden) continue;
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
    if (isoMerge_flag != 0) {
        // The load's merge-mode numbering is the list's own.
        ListPtr list(isoMount__getInfo());
        return list && table->assign(list.get());
    }
    read_every_volume(table);
    check_table_lists(*table);
    if (isoMount_dbg_flag != 0 && !table->failed) {
        // What isoMount__getInfo prints of its list.
        ListPtr listed(table->to_list());
        std::puts("*********** isoMount__getInfo *************");
        if (listed) List_isoMountNode(listed.get());
    }
    return !table->failed;
}

}  // namespace isomount
