// The home of the exported variables: their definitions (the published names callers link
// against) and the accessors the library reads them through (common/switches.hpp).
#include "common/switches.hpp"

#include "isomount.h"

extern "C" {

ISOMOUNT_API int isoMount_dbg_flag = 0;
ISOMOUNT_API int isoMerge_flag = 0;

ISOMOUNT_API const char *volumePoint[ISOMOUNT_VOLUME_COUNT] = {"/mnt/HD/HD_a2", "/mnt/HD/HD_b2",
                                                               "/mnt/HD/HD_c2", "/mnt/HD/HD_d2"};

ISOMOUNT_API const char *ISO_MOUNT_XML_PATH[2] = {"/mnt/HD_a4/.systemfile/.iso_mount.xml",
                                                  "/mnt/HD_b4/.systemfile/.iso_mount.xml"};

}  // extern "C"

namespace isomount {

bool debug_on() noexcept { return isoMount_dbg_flag != 0; }
bool debug_trace() noexcept { return isoMount_dbg_flag == 1; }
bool merge_mode() noexcept { return isoMerge_flag != 0; }
void set_merge_mode() noexcept { isoMerge_flag = 1; }

const char *volume_point(int index) noexcept {
    return index >= 0 && index < ISOMOUNT_VOLUME_COUNT ? volumePoint[index] : nullptr;
}

}  // namespace isomount
