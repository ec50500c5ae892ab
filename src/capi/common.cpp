// The C boundary of the common helpers: the debug and merge switches callers set, and the reason
// of this thread's last failure.
#include "common/last_error.hpp"
#include "isomount.h"

extern "C" {

ISOMOUNT_API int isoMount_dbg_flag = 0;
ISOMOUNT_API int isoMerge_flag = 0;

ISOMOUNT_API const char *isoMount_last_error(void) { return isomount::last_error(); }

}  // extern "C"
