/*
 * Prints messages to standard output if isoMount_dbg_flag, read anew at each call, is nonzero.
 */
#include "common/debug.hpp"

#include <cstdarg>

namespace isomount {

void dbg(const char *fmt, ...) noexcept {
    if (isoMount_dbg_flag == 0) return;
    std::va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
}

void dbg_line(const char *line) noexcept {
    if (isoMount_dbg_flag != 0) std::puts(line);
}

}  // namespace isomount
