// The share operations' own copy of every share. A published record is 17 KB whatever it holds,
// so a load of 1000 records allocates and touches 17 MB that a change of one share never reads;
// the table keeps each share's texts at their length. It follows the record list's rules exactly:
// the load is isoMount__getInfo's, the insert Insert_isoMountNode's (outside merge mode), the
// lookup check_isoMountShareName's, the removal Remove_nodeByName's, and its commit writes the
// bytes that the records' commit writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/raii.hpp"
#include "isomount.h"
#include "store/shares.hpp"

namespace isomount {

struct Share {
    std::string name, comment, path, mount_path, read_list, invalid_users, available;
    std::int32_t media_flag = 0, remote_access = 0, share_access_locked = 0, target_path = 0;
    // A record whose name an earlier record of the load holds already (another volume's, or one
    // earlier in the same file). The record list cannot hold it, so nobody is served it and no
    // operation changes it, but the commit writes it back into its file as it was read: a
    // volume that was away while a share of the same name was added on another one must not
    // lose its record when it comes back.
    bool hidden = false;
};

class ShareTable final : public ShareSource {
  public:
    ShareTable() = default;
    ShareTable(const ShareTable &) = delete;
    ShareTable &operator=(const ShareTable &) = delete;

    bool each(Visit visit, void *ctx) const override;

    // A copy of `node` at the end, with the texts and settings that Insert_isoMountNode gives a
    // new record; false for an empty or taken name (compared after the copy's cut) or without
    // memory.
    bool insert(const isoMountNode &node) noexcept;
    // The same without looking the name up: for the reader, which keeps its own index.
    bool append(const isoMountNode &rec) noexcept;
    // The same for a record whose name is taken: kept as a hidden share.
    bool append_hidden(const isoMountNode &rec) noexcept;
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
    // Replaces the texts and numbers of `share` with those of `rec`, as they are (no flag rule);
    // false without memory (the share is then unchanged).
    static bool assign_from(Share &share, const isoMountNode &rec) noexcept;
    // Drops every share after the first `n`.
    void truncate(std::size_t n) noexcept;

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

    // Copies `share` into `rec`, every text terminated (the bytes after each terminator are left
    // as they are).
    static void to_record(const Share &share, isoMountNode *rec) noexcept;
    // The records that are not hidden as a list (nullptr without memory).
    isoMountList *to_list() const noexcept;
    // Replaces the table with copies of the `count` records of `list`; false without memory.
    bool assign(const isoMountList *list) noexcept;

  private:
    bool push(const isoMountNode &rec, bool hidden = false) noexcept;
    isoMountNode *scratch() noexcept;

    std::vector<Share> shares_;
    CPtr<isoMountNode> scratch_;
};

// Every share of every listed volume, as isoMount__getInfo loads them into a list (the same
// files, the same reading rules and the same access-list check; in merge mode through
// isoMount__getInfo itself), and beside them, hidden, every record that the list leaves out
// because its name is taken (not looked at by the access-list check: it is written back as it
// was read). In merge mode the list numbers such names instead, so there are none. False
// without memory.
bool load_shares(ShareTable *table) noexcept;

}  // namespace isomount
