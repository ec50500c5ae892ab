// Why the last operation of this thread failed, in words a user can act on ("volume
// /mnt/HD/HD_a2: cannot write the configuration: No space left on device"). The share operations
// clear it when they start; isoMount_last_error hands it to callers such as isoshare.
#pragma once

namespace isomount {

void clear_last_error() noexcept;
// Sets the reason (printf format); it is also printed in debug mode.
void set_last_error(const char *fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
// The same without the debug line, for a refusal whose debug message is a fixed text of its own.
void set_last_error_quietly(const char *fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
const char *last_error() noexcept;

}  // namespace isomount
