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
    // The first share named `name` (compared as check_isoMountShareName does), or nullptr.
    const Share *find(const char *name) const noexcept;
    // Takes the first share named `name` out.
    void remove(const char *name) noexcept;
    // Drops every share after the first `n`.
    void truncate(std::size_t n) noexcept;

    std::size_t size() const noexcept { return shares_.size(); }
    std::vector<Share> &shares() noexcept { return shares_; }
    const std::vector<Share> &shares() const noexcept { return shares_; }

    // Set by the load's access-list check when it dropped an entry (the list's `changed`).
    std::int32_t changed = 0;
    // True once memory ran out for a share: the table is not whole and must not be committed.
    bool failed = false;

    // Copies `share` into `rec`, every text terminated (the bytes after each terminator are left
    // as they are).
    static void to_record(const Share &share, isoMountNode *rec) noexcept;
    // The records as a list (nullptr without memory), for the debug listing.
    isoMountList *to_list() const noexcept;
    // Replaces the table with copies of the `count` records of `list`; false without memory.
    bool assign(const isoMountList *list) noexcept;

  private:
    bool push(const isoMountNode &rec) noexcept;
    isoMountNode *scratch() noexcept;

    std::vector<Share> shares_;
    CPtr<isoMountNode> scratch_;
};

// Every share of every listed volume, as isoMount__getInfo loads them into a list (the same
// files, the same reading rules and the same access-list check; in merge mode or while the debug
// output is on, through isoMount__getInfo itself). False without memory.
bool load_shares(ShareTable *table) noexcept;

}  // namespace isomount
