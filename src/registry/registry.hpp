// Share registry internals: record allocation, the flag and availability rule that every copy of
// a record's settings applies, and the name index. Every record text is copied with
// copy_utf8_text (common/utf8.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "isomount.h"

namespace isomount {

// One record with every byte zero (empty texts, zero integers, no next), from calloc so that the
// list's owner can release it with free; nullptr when memory is exhausted.
isoMountNode *New_isoMountNode() noexcept;

// Copies the settings of `source` into `target` after their texts have been copied: media_flag
// unchanged, the three switches as 0 or 1, and `available` as "yes" for an empty or "yes" source
// word, "no" for "no"; any other word (also one that fills its whole field without a terminator)
// leaves target->available as it was.
void apply_flag_rule(isoMountNode *target, const isoMountNode *source) noexcept;

// Appends a copy of `node` at the tail without looking its name up: for callers that already
// know the name is non-empty and not in the list (the configuration reader, which keeps its own
// index so that loading stays linear in the number of shares). `spare`, when given, is the record
// to fill (consumed either way). 1 when appended, 0 without memory.
int append_record(isoMountList *list, const isoMountNode *node, isoMountNode *spare = nullptr) noexcept;

// The name index kept beside share lists (name_index.cpp): a cache that makes the name checks of
// inserts and numbered names constant-time, used only while it is in step with the list.
namespace name_index {

// The first record of `list` named `name` (compared as check_isoMountShareName does). Through the
// index when it is in step with the list; `build` makes or refreshes it first (an insert, which
// will keep it up to date), otherwise an index that is not there or out of step walks the list.
isoMountNode *find(isoMountList *list, const char *name, bool build) noexcept;

// Tell the index that `rec` was appended to, or is about to be released after being taken out of,
// `list`, whose head, tail and count were the given ones before the change.
void appended(isoMountList *list, isoMountNode *rec, const isoMountNode *old_head,
              const isoMountNode *old_tail, std::int32_t old_count) noexcept;
void removed(isoMountList *list, const isoMountNode *rec, const isoMountNode *old_head,
             const isoMountNode *old_tail, std::int32_t old_count) noexcept;

// inc_iso_name's starting number for `stem` (2 when nothing is known): every lower candidate was
// seen taken, and nothing has been removed from the list since. note_number records one.
int number_hint(isoMountList *list, const char *stem) noexcept;
void note_number(isoMountList *list, const char *stem, int n) noexcept;

// Forgets the index of a list that is being released.
void drop(const isoMountList *list) noexcept;

}  // namespace name_index

}  // namespace isomount
