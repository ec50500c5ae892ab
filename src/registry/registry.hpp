// The share list that callers hold: records found by name, appended at the tail, changed,
// renamed, removed and released. Other programs of the device read these lists in place, so the
// list keeps the published invariants exactly: `count` records reachable from `head`, the last one
// `tail`, no two records with the same name and none with an empty name. Every lookup walks the
// list itself: callers may change records in place (rename one by writing its name field), so
// nothing kept beside the list could be trusted to agree with it.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "isomount.h"
#include "store/share.hpp"
#include "store/shares.hpp"

namespace isomount {

class ShareTable;

// A record list as a collection of the one insert (store/share.hpp): what Insert_isoMountNode,
// Rename_isoMountNode and a read of a configuration file into a list insert into.
class RecordList final : public ShareCollection {
  public:
    // `spare`, when given, is the record the first add fills (already allocated, so that a
    // rename cannot run out of memory after it has taken the old record out); it is always
    // consumed.
    explicit RecordList(isoMountList *list, isoMountNode *spare = nullptr) noexcept;
    ~RecordList();
    RecordList(const RecordList &) = delete;
    RecordList &operator=(const RecordList &) = delete;

    bool taken(std::string_view name) const override;
    bool add(Share &share) override;

  private:
    isoMountList *list_;
    isoMountNode *spare_;
    mutable int lookups_ = 0;
    mutable bool indexed_ = false;
    mutable std::unordered_set<std::string_view> names_;
};

// The published record as a share and back: the one place that knows the record's fields. Every
// text is cut to its record field there (a share's own limits may be wider).
// The share that `rec` holds, its settings as the caller gave them (the insert or the modify
// applies the flag rule). Throws std::bad_alloc.
Share share_from_record(const isoMountNode &rec);
// Copies the share into `rec`, every text terminated and cut to its field (the bytes after each
// terminator are left as they are).
void to_record(const Share &share, isoMountNode *rec) noexcept;
// The view of a record: every text up to its terminator or the end of its field.
ShareView view_of(const isoMountNode &rec) noexcept;

// A record list seen as shares: the `count` records reachable from head (none for NULL).
class RecordShares final : public ShareSource {
  public:
    explicit RecordShares(const isoMountList *list) noexcept : list_(list) {}
    bool each(Visit visit, void *ctx) const override;

  private:
    const isoMountList *list_;
};

// The store's writers over a record list (store/config_file.hpp, store/store.hpp): the volume
// file of `index`, its bytes, and the commit of every volume. A NULL list commits nothing and
// gives false.
bool save_volume_iso_xml(isoMountList *list, const char *path, int index) noexcept;
bool write_config_document(isoMountList *list, int index, int fd) noexcept;
bool write_config_document(isoMountList *list, int index, std::string &out) noexcept;
bool isoMount_commit(isoMountList *list) noexcept;

// The table's shares that are not hidden as a new list, with its `changed` (nullptr without
// memory).
isoMountList *list_of(const ShareTable &table) noexcept;
// isoMount__getInfo: the load of every operation as a list (nullptr without memory).
isoMountList *load_list() noexcept;

// One record with every byte zero (empty texts, zero integers, no next), from calloc so that the
// list's owner can release it with free; nullptr when memory is exhausted.
isoMountNode *New_isoMountNode() noexcept;

// Appends a record holding `share` as it is (the share has had the flag rule already) at the
// tail, without looking its name up: for callers that know the name is non-empty and not in the
// list. 1 when appended, 0 without memory.
int append_share(isoMountList *list, const Share &share) noexcept;

// The list functions of the public header, on lists and records their callers checked for NULL.
isoMountNode *find_record(isoMountList *list, const char *name) noexcept;
int insert_node(isoMountList *list, isoMountNode *node, InsertMode mode) noexcept;
int modify_node(isoMountList *list, const isoMountNode *node) noexcept;
void dup_node(isoMountNode *target, const isoMountNode *source) noexcept;
int rename_node(isoMountList *list, const char *current, const char *new_name, InsertMode mode) noexcept;
void remove_node(isoMountList *list, const char *name) noexcept;
int number_in_list(const char *base, isoMountNode *node, isoMountList *list) noexcept;
void free_list(isoMountList *list) noexcept;
int print_list(isoMountList *list) noexcept;

}  // namespace isomount
