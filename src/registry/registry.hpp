// Share registry internals: record allocation and the flag and availability rule that every copy
// of a record's settings applies. Every record text is copied with copy_utf8_text
// (common/utf8.hpp).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>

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
// know the name is non-empty and not in the list (the configuration reader, which gathers the
// names for the length of one read so that loading stays linear in the number of shares).
// `spare`, when given, is the record to fill (consumed either way). 1 when appended, 0 without
// memory.
int append_record(isoMountList *list, const isoMountNode *node, isoMountNode *spare = nullptr) noexcept;

// Whether a name is taken in a list (compared as check_isoMountShareName compares), answered by a
// caller that keeps the list's names at hand for the length of one call.
using NameTaken = std::function<bool(const char *name)>;

// For each base name, the first number of its numbered names ("<base>_<n>") that may be free:
// every lower one was seen taken. Valid only while records are added to the list and none is
// taken out or renamed.
using NumberHints = std::unordered_map<std::string, int>;

// Insert_isoMountNode with every name check, also those of the merge-mode numbering, answered by
// `taken` instead of a walk of the list, and the numbering started at the hints: the same
// refusal, numbered names and lines. 1 when appended, 0 otherwise. For the configuration reader,
// which keeps the names of the list it fills for the length of one read.
int insert_record(isoMountList *list, isoMountNode *node, const NameTaken &taken, NumberHints &hints) noexcept;

}  // namespace isomount
