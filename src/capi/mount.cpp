// The C boundary of the mount engine and of the command and text helpers. shell_string_encode
// and iso_vasystem promise their callers a shell; the engine itself runs argument vectors.
#include <cstdarg>
#include <cstdio>

#include "common/lines.hpp"
#include "isomount.h"
#include "mount/mount.hpp"

using namespace isomount::mount;

extern "C" {

ISOMOUNT_API char *shell_string_encode(const char *text) {
    if (text == nullptr) return nullptr;
    return shell_encode(text);
}

ISOMOUNT_API int iso_vasystem(const char *format, ...) {
    if (format == nullptr) return ISOMOUNT_COMMAND_UNFORMATTED;
    std::va_list ap;
    va_start(ap, format);
    const int status = shell_vformat_and_run(format, ap);
    va_end(ap);
    return status;
}

ISOMOUNT_API int fgetline(FILE *stream, char *buf, int size) {
    if (stream == nullptr || buf == nullptr) return -1;
    return read_piece(stream, buf, size);
}

ISOMOUNT_API void remove_0D_0A(char *text) { isomount::strip_line_end(text); }

ISOMOUNT_API int isoMount__mountAction(const char *image, const char *dir) { return mount_image(image, dir); }

ISOMOUNT_API int isoMount__umountAction(const char *dir) {
    if (dir == nullptr) return ISOMOUNT_UMOUNT_NOT_MOUNTED;
    return unmount_share(dir);
}

ISOMOUNT_API int isoMount__reUmountAction(const char *dir) {
    if (dir == nullptr) return 0;
    return unmount_lazily(dir);
}

}  // extern "C"
