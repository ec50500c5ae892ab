// The C boundary of the common helpers: the reason of this thread's last failure. (The debug and
// merge switches callers set are defined with the other exported variables in
// common/switches.cpp.)
#include "common/last_error.hpp"
#include "isomount.h"

extern "C" {

ISOMOUNT_API const char *isoMount_last_error(void) { return isomount::last_error(); }

}  // extern "C"
