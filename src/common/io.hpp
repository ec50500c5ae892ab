// Descriptor reads and writes that survive signals and move whole counts; the exported safe_read,
// safe_write, full_read and full_write are these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace isomount {

// read and write, asked again after EINTR.
ssize_t read_retrying(int fd, void *buf, std::size_t count) noexcept;
ssize_t write_retrying(int fd, const void *buf, std::size_t count) noexcept;

// Reads until `count` bytes (at most SSIZE_MAX) or the end of input; the bytes read, or the
// error (-1) when nothing was read.
ssize_t read_fully(int fd, void *buf, std::size_t count) noexcept;

// Writes all `count` bytes (at most SSIZE_MAX); the bytes written when a later write fails, -1
// when the first one does. A write that makes no progress fails (ENOSPC) instead of being asked
// again for ever.
ssize_t write_fully(int fd, const void *buf, std::size_t count) noexcept;

// Reads from the descriptor's offset to the end of input into `out` (cleared first; the room of
// a regular file reserved at once). False when a read fails (errno says why) or the input holds
// more than `limit` bytes (EFBIG). Throws std::bad_alloc.
bool read_file(int fd, std::string *out, std::size_t limit = SIZE_MAX);

}  // namespace isomount
