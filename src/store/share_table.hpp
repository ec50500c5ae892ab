// The collection of shares that every load fills and every operation changes and commits. A
// published record is 17 KB whatever it holds, so a load of 1000 records would allocate and touch
// 17 MB that a change of one share never reads; the collection keeps each share's texts at their
// length, and the records of isoMount__getInfo are made from it. It follows the record list's
// rules exactly: the insert is Insert_isoMountNode's (outside merge mode), the lookup
// check_isoMountShareName's, the removal Remove_nodeByName's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <string>
#include <string_view>
#include <vector>

#include "common/raii.hpp"
#include "isomount.h"
#include "store/share.hpp"
#include "store/store.hpp"
#include "store/shares.hpp"

namespace isomount {

class ShareTable final : public ShareSource, public ShareCollection {
  public:
    ShareTable() = default;
    ShareTable(const ShareTable &) = delete;
    ShareTable &operator=(const ShareTable &) = delete;

    bool each(Visit visit, void *ctx) const override;
    bool taken(std::string_view name) const override;
    bool add(Share &share) override { return append(std::move(share)); }

    // `share` at the end by the one insert, refusing an empty or taken name; false when refused
    // or without memory.
    bool insert(Share share) noexcept;
    // `share` at the end as it is, without looking its name up; false without memory.
    bool append(Share share) noexcept;
    // The first share named `name` that is not hidden (compared as check_isoMountShareName
    // does), or nullptr.
    const Share *find(const char *name) const noexcept;
    Share *find(const char *name) noexcept;
    // Every share named `name`, hidden ones included, in load order.
    std::vector<const Share *> all_named(const char *name) const;
    // Takes the first share named `name` that is not hidden out.
    void remove(const char *name) noexcept;
    // Takes out the share at `share` (one of this table's).
    void erase(const Share *share) noexcept;
    // Marks the files that hold `share` (every volume index whose file the writer puts it in) as
    // changed by this operation. insert, append and erase mark on their own; a caller that
    // changes a share in place marks it first.
    void note_changed(const Share &share) noexcept;
    // Whether the file of volume index `index` holds a record this operation changed: the commit
    // of a share operation serialises and compares only those files.
    bool volume_changed(int index) const noexcept {
        return index >= 0 && index < ISOMOUNT_VOLUME_COUNT && changed_volume_[index];
    }
    void clear_changes() noexcept {
        for (bool &c : changed_volume_) c = false;
    }

    // Every share, hidden ones included (what the commit writes).
    std::size_t size() const noexcept { return shares_.size(); }
    // The shares that are not hidden (what a load hands out).
    std::size_t visible() const noexcept;
    std::vector<Share> &shares() noexcept { return shares_; }
    const std::vector<Share> &shares() const noexcept { return shares_; }

    // Set by the load's access-list check when it dropped an entry (the list's `changed`).
    std::int32_t changed = 0;
    // True once memory ran out for a share: the table is not whole and must not be committed.
    bool failed = false;

    // What the load saw of the volumes, and what it read of each volume index (into
    // volumePoint): the commit writes only the files of volumes whose records are in the table,
    // and only while the volume table and those files are as the load found them.
    store::VolumeStates volumes;
    struct Loaded {
        bool loaded = false;    // its records are in the table (or it has none yet)
        bool had_file = false;  // ... read from the file of this identity
        struct stat file {};
        char why[768] = {};     // why it was not loaded, for a change that needs it
    };
    Loaded loaded[ISOMOUNT_VOLUME_COUNT];

    // The shares that are not hidden, as the writers and the debug print see them.
    const ShareSource &visible_shares() const noexcept { return visible_; }

  private:
    class Visible final : public ShareSource {
      public:
        explicit Visible(const ShareTable &table) noexcept : table_(table) {}
        bool each(Visit visit, void *ctx) const override;

      private:
        const ShareTable &table_;
    };

    std::vector<Share> shares_;
    Visible visible_ {*this};
    bool changed_volume_[ISOMOUNT_VOLUME_COUNT] = {};
};

// The load of every operation and of isoMount__getInfo: every share of every listed volume in
// volume number order, with the access-list check done on each, and beside them, hidden, every
// record that a list leaves out because its name is taken (not looked at by the access-list
// check: it is written back as it was read). In merge mode such names are numbered instead, so
// there are none. In debug mode the shares are printed. False without memory.
bool load_shares(ShareTable *table) noexcept;

}  // namespace isomount
