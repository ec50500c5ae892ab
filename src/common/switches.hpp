// The library's exported variables (isoMount_dbg_flag, isoMerge_flag, volumePoint,
// ISO_MOUNT_XML_PATH) have one home, switches.cpp; the rest of the library reads them only through
// these accessors, so that a reader finds every use of a switch by its function's name, and the
// boundary test fails on a read of the variables anywhere else.
#pragma once

namespace isomount {

// isoMount_dbg_flag: debug output while nonzero. It only adds output; no result depends on it.
bool debug_on() noexcept;
// The per-comparison trace lines of the deny-list rebuild print only while the switch is exactly
// 1, as they always have.
bool debug_trace() noexcept;
// isoMerge_flag: an insert of a taken or empty name numbers it instead of refusing it.
bool merge_mode() noexcept;
// The merge turns merge mode on (and leaves it on, as callers expect).
void set_merge_mode() noexcept;
// volumePoint[index] for an index 0 to ISOMOUNT_VOLUME_COUNT - 1; nullptr otherwise (and for an
// entry a caller cleared).
const char *volume_point(int index) noexcept;

}  // namespace isomount
