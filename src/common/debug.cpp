/*
 * Prints debug messages, asking debug_on() at each call; dbg_line adds the newline, while dbg
 * needs it in its format.
 */
#include "common/debug.hpp"

#include <cstdarg>

#include "common/switches.hpp"

namespace isomount {

void dbg(const char *fmt, ...) noexcept {
    if (!debug_on()) return;
    std::va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
}

void dbg_line(const char *line) noexcept {
    if (debug_on()) std::puts(line);
}

}  // namespace isomount
