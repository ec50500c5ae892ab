// The C boundary of the file copy and of the descriptor reads and writes.
#include <cstdint>
#include <sys/types.h>

#include "common/io.hpp"
#include "copy/copy.hpp"
#include "isomount.h"

using namespace isomount;
using namespace isomount::copy;

extern "C" {

ISOMOUNT_API ssize_t safe_read(int fd, void *buf, size_t count) { return read_retrying(fd, buf, count); }

ISOMOUNT_API ssize_t safe_write(int fd, const void *buf, size_t count) { return write_retrying(fd, buf, count); }

// A short count has two causes: with 100 bytes asked and 60 read, both the end of input and a
// later read error return 60. Only an error on the first read gives -1.
ISOMOUNT_API ssize_t full_read(int fd, void *buf, size_t count) { return read_fully(fd, buf, count); }

ISOMOUNT_API ssize_t full_write(int fd, const void *buf, size_t count) { return write_fully(fd, buf, count); }

// Only the source descriptor is tested here; dst_fd and size reach copy_fd as the caller gave
// them, negative values included.
ISOMOUNT_API int copyfd_eof(int src_fd, int dst_fd, int64_t size) {
    if (src_fd < 0) return -1;
    return copy_fd(src_fd, dst_fd, size);
}

ISOMOUNT_API int copy_file(const char *source, const char *dest) { return copy_path(source, dest); }

ISOMOUNT_API int cp(const char *source, const char *dest) {
    // The null tests must stand before the dereferences: || stops at the first true operand.
    if (source == nullptr || dest == nullptr || *source == '\0' || *dest == '\0') return -1;
    return copy_into(source, dest);
}

ISOMOUNT_API char *bb_get_last_path_component(char *path) {
    if (path == nullptr) return nullptr;
    return last_component(path);
}

ISOMOUNT_API char *last_char_is(const char *text, int c) {
    if (text == nullptr) return nullptr;
    return ends_with_char(text, c);
}

// A null dir counts as the empty string. out comes without a size, so the caller's buffer must
// hold the whole joined path.
ISOMOUNT_API int concat_path_file(const char *dir, const char *file, char *out) {
    if (file == nullptr || out == nullptr) return -1;
    return join_path(dir != nullptr ? dir : "", file, out);
}

}  // extern "C"
