// The C boundary of the storage inspection: the disk and RAID probe on the real kernel files, the
// share names of the volumes, the path utilities, the disk serial numbers and the administrator.
#include "common/paths.hpp"
#include "isomount.h"
#include "sysinfo/sysinfo.hpp"

using namespace isomount;
using namespace isomount::sysinfo;

extern "C" {

ISOMOUNT_API int get_hd_raid_info(hd_raid_info *info) {
    if (info == nullptr) return 1;
    probe_files(*info, paths::kMtab, paths::kProcScsi, paths::kProcMdstat);
    return 0;
}

ISOMOUNT_API int get_HD_share_name(hd_raid_info *info) {
    if (info == nullptr) return -1;
    return load_share_names(*info);
}

ISOMOUNT_API char *fix_path(char *path, int index) {
    // A negative index would read before the table just as one past the last volume reads past it.
    if (path == nullptr || index < 0 || index >= ISOMOUNT_VOLUME_COUNT) return path;
    return put_on_volume(path, index);
}

ISOMOUNT_API int LIB_HD_Dev_Transfer(const char *name, char *out) {
    if (name == nullptr || out == nullptr) return 0;
    return mount_other_side(name, out);
}

ISOMOUNT_API int get_serial_number(char *buf, int index) {
    if (buf == nullptr) return -1;
    return read_serial(buf, index);
}

ISOMOUNT_API char *get_admin(void) { return admin_account(); }

}  // extern "C"
