#include "common/last_error.hpp"

#include <cstdarg>
#include <cstdio>

#include "common/debug.hpp"

namespace isomount {
namespace {

// Per thread: two threads' operations must not report each other's reasons.
thread_local char t_reason[1024];

}  // namespace

void clear_last_error() noexcept { t_reason[0] = '\0'; }

namespace {

void set_reason(const char *fmt, std::va_list ap) noexcept {
    // A reason cut to the buffer is still a reason; nothing else is written into it.
    if (std::vsnprintf(t_reason, sizeof t_reason, fmt, ap) < 0) t_reason[0] = '\0';
}

}  // namespace

void set_last_error(const char *fmt, ...) noexcept {
    std::va_list ap;
    va_start(ap, fmt);
    set_reason(fmt, ap);
    va_end(ap);
    dbg("%s\n", t_reason);
}

void set_last_error_quietly(const char *fmt, ...) noexcept {
    std::va_list ap;
    va_start(ap, fmt);
    set_reason(fmt, ap);
    va_end(ap);
}

const char *last_error() noexcept { return t_reason; }

}  // namespace isomount
