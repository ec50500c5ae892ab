// The collection of shares every load fills (store/share_table.hpp).
#include "common/switches.hpp"
#include "store/share_table.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "acl/acl.hpp"
#include "store/config_file.hpp"

namespace isomount {

// One view filled for each share in turn: a new view is zeroed first, a call of memset for every
// share of every walk on 32-bit ARM.
bool ShareTable::each(Visit visit, void *ctx) const {
    ShareView view;
    for (const Share &s : shares_) {
        fill_view(s, view);
        if (!visit(ctx, view)) return false;
    }
    return true;
}

// Reads the table's own vector through the reference, so a walk shows the shares as they stand at
// that moment, and the object never needs refreshing after an insert or erase.
bool ShareTable::Visible::each(Visit visit, void *ctx) const {
    ShareView view;
    for (const Share &s : table_.shares_) {
        if (s.hidden) continue;
        fill_view(s, view);
        if (!visit(ctx, view)) return false;
    }
    return true;
}

std::size_t ShareTable::visible() const noexcept {
    std::size_t n = 0;
    for (const Share &s : shares_)
        if (!s.hidden) ++n;
    return n;
}

// Only sets flags: a share moved from one volume to another must be noted under its old path and
// again under its new one, or one of the two files is not rewritten.
void ShareTable::note_changed(const Share &share) noexcept {
    for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i)
        if (on_volume(share.path, i)) changed_volume_[i] = true;
}

bool ShareTable::append(Share share) noexcept {
    try {
        // Must come before the push, because the move may leave share.path empty and no volume
        // would then match.
        note_changed(share);
        shares_.push_back(std::move(share));
        return true;
    } catch (const std::bad_alloc &) {
        failed = true;
        return false;
    }
}

bool ShareTable::insert(Share share) noexcept {
    try {
        // insert_share calls back into taken() and add(). A false with `failed` still unset means
        // the name was refused, not that memory ran out.
        return insert_share(*this, share, InsertMode::refuse) == Inserted::added;
    } catch (const std::bad_alloc &) {
        failed = true;
        return false;
    }
}

bool ShareTable::taken(std::string_view name) const {
    for (const Share &s : shares_)
        if (!s.hidden && s.name == name) return true;
    return false;
}

const Share *ShareTable::find(const char *name) const noexcept {
    if (name == nullptr || name[0] == '\0') return nullptr;
    // The bounded compare also takes a name that fills its field without a terminator.
    for (const Share &s : shares_)
        if (!s.hidden && std::strncmp(s.name.c_str(), name, ISOMOUNT_NAME_SIZE) == 0) return &s;
    return nullptr;
}

Share *ShareTable::find(const char *name) noexcept {
    return const_cast<Share *>(static_cast<const ShareTable *>(this)->find(name));
}

// The pointers lead into the vector, so an append or erase makes them unusable.
std::vector<const Share *> ShareTable::all_named(const char *name) const {
    std::vector<const Share *> out;
    if (name == nullptr || name[0] == '\0') return out;
    for (const Share &s : shares_)
        if (std::strncmp(s.name.c_str(), name, ISOMOUNT_NAME_SIZE) == 0) out.push_back(&s);
    return out;
}

// A hidden share of the same name stays, since find() skips it; an unknown name gives nullptr,
// which erase() ignores.
void ShareTable::remove(const char *name) noexcept { erase(find(name)); }

void ShareTable::erase(const Share *share) noexcept {
    if (share == nullptr || shares_.empty() || share < shares_.data() || share >= shares_.data() + shares_.size())
        return;
    // Noted while the record is still there: after the erase this reference would name the
    // following share. With five shares, erasing index 2 moves 3 and 4 down by one.
    note_changed(*share);
    shares_.erase(shares_.begin() + (share - shares_.data()));
}

namespace {

// The load-time access-list check of every share that is served. A share whose lists it cut is
// stored so by the operation's commit, as a change of the operation's own.
void check_table_lists(ShareTable &table) noexcept {
    // One snapshot serves the whole walk.
    acl::GroupSnapshot groups;
    try {
        for (Share &s : table.shares()) {
            if (!s.hidden && acl::check_share_lists(s.read_list, s.invalid_users, s.name, table.changed, groups))
                table.note_changed(s);
        }
    } catch (const std::bad_alloc &) {
        table.failed = true;
    }
}

}  // namespace

bool load_shares(ShareTable *table) noexcept {
    if (table == nullptr) return false;
    table->shares().clear();
    table->clear_changes();
    table->changed = 0;
    table->failed = false;
    for (ShareTable::Loaded &l : table->loaded) l = ShareTable::Loaded();
    read_every_volume(*table);
    // Runs after the reading because it edits the loaded shares in place.
    check_table_lists(*table);
    if (debug_on() && !table->failed) {
        std::puts("*********** isoMount__getInfo *************");
        print_shares(table->visible_shares());
    }
    return !table->failed;
}

}  // namespace isomount
