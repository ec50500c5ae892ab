// Path helpers of the file copy: the last component of a path, the last byte of a text, joining
// a directory and a file name into a caller's buffer, and the rule for following a destination
// link that lies in a world-writable directory.
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.hpp"
#include "copy/copy.hpp"
#include "isomount.h"

namespace isomount::copy {

bool may_follow_last_link(const char *path) noexcept {
    // The link in question is the last component; trailing slashes do not name a component of
    // their own ("pub/link/" still resolves "link" inside "pub").
    std::size_t end = std::strlen(path);
    while (end > 1 && path[end - 1] == '/') --end;
    if (end == 1 && path[0] == '/') return true;  // the root is no link

    char component[4096];
    if (end >= sizeof component) return false;  // too long to open anyway
    std::memcpy(component, path, end);
    component[end] = '\0';

    // The directory that holds the component: cut at the last slash for the moment.
    struct stat dst;
    char *slash = std::strrchr(component, '/');
    int rc;
    if (slash == nullptr) {
        rc = ::stat(".", &dst);
    } else if (slash == component) {
        rc = ::stat("/", &dst);
    } else {
        *slash = '\0';
        rc = ::stat(component, &dst);
        *slash = '/';
    }
    if (rc != 0) return false;
    if ((dst.st_mode & S_IWOTH) == 0) return true;
    // Anybody may rename another entry over the link in a world-writable directory without the
    // sticky bit, so nothing seen there now says what the path will name a moment later.
    if ((dst.st_mode & S_ISVTX) == 0) return false;
    struct stat lst;
    if (::lstat(component, &lst) != 0 || !S_ISLNK(lst.st_mode)) return false;
    return lst.st_uid == ::geteuid() || lst.st_uid == dst.st_uid;
}

}  // namespace isomount::copy

extern "C" {

ISOMOUNT_API char *bb_get_last_path_component(char *path) {
    if (path == nullptr) return nullptr;
    char *slash = std::strrchr(path, '/');
    if (slash == nullptr) return path;
    if (slash == path) return path[1] == '\0' ? path : path + 1;  // "/" stays whole
    return slash + 1;  // empty when the path ends with "/"
}

ISOMOUNT_API char *last_char_is(const char *text, int c) {
    if (text == nullptr || *text == '\0') return nullptr;
    const char *last = text + std::strlen(text) - 1;
    // Compared as bytes, so that a byte above 0x7F matches whatever the signedness of char.
    if (static_cast<unsigned char>(*last) != static_cast<unsigned char>(c)) return nullptr;
    return const_cast<char *>(last);
}

ISOMOUNT_API int concat_path_file(const char *dir, const char *file, char *out) {
    if (file == nullptr || out == nullptr) return -1;
    if (dir == nullptr) dir = "";
    while (*file == '/') ++file;
    const char *sep = last_char_is(dir, '/') != nullptr ? "" : "/";
    // Measured first, so that a join that does not fit leaves the buffer as it was.
    const std::size_t len = std::strlen(dir) + std::strlen(sep) + std::strlen(file);
    if (len >= isomount::copy::kPathBuf) return -1;
    if (!isomount::format_text(out, isomount::copy::kPathBuf, "%s%s%s", dir, sep, file)) return -1;
    return static_cast<int>(len);
}

}  // extern "C"
