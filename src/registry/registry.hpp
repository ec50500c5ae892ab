// Share registry internals: record allocation, the flag and availability rule that every copy of
// a record's settings applies, and the text copy that all record fields go through.
#pragma once

#include <cstddef>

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

// copy_text for record fields and the configuration file: cut at size - 1 and always
// terminated, but a cut never ends inside a UTF-8 sequence. A split character would make the
// configuration file that the record is later written to unreadable for the whole volume.
// Reads at most `size` bytes of `src`; NULL copies the empty text. True when the whole text fit.
bool copy_utf8_text(char *dst, std::size_t size, const char *src) noexcept;

template <std::size_t N>
bool copy_utf8_text(char (&dst)[N], const char *src) noexcept {
    return copy_utf8_text(dst, N, src);
}

}  // namespace isomount
