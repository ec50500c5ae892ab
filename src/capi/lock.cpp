// The C boundary of the operation lock: the wait a program chooses, the notice it gets while an
// operation waits, and who holds the lock.
#include <climits>

#include "isomount.h"
#include "lock/lock.hpp"

extern "C" {

ISOMOUNT_API void isoMount_set_lock_wait(int32_t seconds) {
    // A long of milliseconds is 32 bits on the device: a longer wait is the longest it can hold.
    // (Compared in 64 bits: where a long is wider, no int32_t can reach the bound.)
    constexpr long long kMaxSeconds = LONG_MAX / 1000;
    const long s = static_cast<long long>(seconds) > kMaxSeconds ? static_cast<long>(kMaxSeconds)
                                                                 : static_cast<long>(seconds);
    isomount::lock::set_wait_ms(s < 0 ? -1 : s * 1000);
}

ISOMOUNT_API void isoMount_set_lock_wait_notice(isoMountLockWaitNotice notice, void *context) {
    isomount::lock::set_wait_notice(notice, context);
}

ISOMOUNT_API int32_t isoMount_lock_holder(char *command, size_t size) {
    return isomount::lock::holder(command, size);
}

}  // extern "C"
