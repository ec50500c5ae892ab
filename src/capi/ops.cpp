// The exported share operations, the health check and the restore: each checks its arguments as
// the header promises and hands on to the operation itself.
#include "isomount.h"
#include "ops/health.hpp"
#include "ops/ops.hpp"

using namespace isomount;

extern "C" ISOMOUNT_API int isoMount__addShare(isoMountNode *node) {
    // The operation is handed *node, so a null pointer has to be turned away before it is
    // dereferenced.
    if (node == nullptr) return ops::missing_argument(0, "share record");
    return ops::add_share(*node);
}

extern "C" ISOMOUNT_API int isoMount__modShare(isoMountNode *node) {
    if (node == nullptr) return ops::missing_argument(0, "share record");
    return ops::modify_share(*node);
}

extern "C" ISOMOUNT_API int isoMount__publicOn(const char *name) {
    // Null and "" are treated alike, as a missing share name. The null test comes first because
    // name[0] may only be read through a valid pointer.
    if (name == nullptr || name[0] == '\0') return ops::missing_argument(0, "share name");
    return ops::make_public(name);
}

// The name is checked as for isoMount__publicOn, while on is passed along unchanged and not
// reduced to 0 or 1.
extern "C" ISOMOUNT_API int isoMount__remote(const char *name, int on) {
    if (name == nullptr || name[0] == '\0') return ops::missing_argument(0, "share name");
    return ops::set_remote(name, on);
}

// Neither name is tested at this boundary: null and empty strings reach rename_share as they are,
// unlike in the single-name operations around it.
extern "C" ISOMOUNT_API int isoMount_rename(const char *current, const char *new_name) {
    return ops::rename_share(current, new_name);
}

extern "C" ISOMOUNT_API int isoMount_user_rename(const char *user1, const char *user2, int notify) {
    return ops::rename_user(user1, user2, notify);
}

extern "C" ISOMOUNT_API int isoMount__delShare(const char *name) {
    if (name == nullptr || name[0] == '\0') return ops::missing_argument(0, "share name");
    return ops::delete_share(name);
}

// Takes the same name check as isoMount__delShare but leads to delete_record, not delete_share, so
// the two calls are not interchangeable.
extern "C" ISOMOUNT_API int isoMount__delShareList(const char *name) {
    if (name == nullptr || name[0] == '\0') return ops::missing_argument(0, "share name");
    return ops::delete_record(name);
}

extern "C" ISOMOUNT_API int isoMount_add_refusal(const isoMountNode *node) {
    // A missing record is reported with kRefusalFailed, where the share operations above pass 0.
    if (node == nullptr) return ops::missing_argument(ops::kRefusalFailed, "share record");
    return ops::add_refusal_now(*node);
}

extern "C" ISOMOUNT_API int isoMount_name_refusal(const char *name) { return ops::name_refusal(name); }

extern "C" ISOMOUNT_API isoMountHealth *isoMount__healthCheck(void) { return ops::health_report(); }

// progress and context are handed through untouched, and a null progress is not filtered out here.
extern "C" ISOMOUNT_API isoMountHealth *isoMount__restore(int flags, isoMountRestoreProgress progress,
                                                          void *context) {
    return ops::restore_report(flags, progress, context);
}

// Takes the report type that isoMount__healthCheck and isoMount__restore return; an
// isoMountStatusReport goes to isoMount_status_free instead.
extern "C" ISOMOUNT_API void Free_isoMountHealth(isoMountHealth *report) { ops::free_health_report(report); }

extern "C" ISOMOUNT_API isoMountStatusReport *isoMount_status_check(void) { return ops::status_report(); }

extern "C" ISOMOUNT_API isoMountStatusReport *isoMount_status_restore(int flags, isoMountStatusProgress progress,
                                                                      void *context) {
    return ops::status_restore_report(flags, progress, context);
}

extern "C" ISOMOUNT_API void isoMount_status_free(isoMountStatusReport *report) { ops::free_status_report(report); }
