// The share list that callers hold: records found by name, appended at the tail, changed,
// renamed, removed and released. Other programs of the device read these lists in place, so the
// list keeps the published invariants exactly: `count` records reachable from `head`, the last one
// `tail`, no two records with the same name and none with an empty name. Every lookup walks the
// list itself: callers may change records in place (rename one by writing its name field), so
// nothing kept beside the list could be trusted to agree with it.
#pragma once

#include "isomount.h"

namespace isomount {

struct Share;
enum class InsertMode;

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
