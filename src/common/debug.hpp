// Debug output: messages go to standard output only while isoMount_dbg_flag is nonzero (a few
// messages always print; their callers use printf directly). Standard output is flushed before a
// child process runs, so the order of our lines and the child's stays true.
#pragma once

#include <cstdio>

#include "isomount.h"

namespace isomount {

// printf while isoMount_dbg_flag is nonzero.
void dbg(const char *fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
// puts while isoMount_dbg_flag is nonzero.
void dbg_line(const char *line) noexcept;
// Flush our buffered output before a command runs.
inline void flush_before_child() noexcept { std::fflush(nullptr); }

}  // namespace isomount
