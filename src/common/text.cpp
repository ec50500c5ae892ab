/*
 * Bounded copying, formatting and appending for C strings, plus a path prefix test; a null or
 * zero-sized destination is refused before anything is written.
 */
#include "common/text.hpp"

#include <cstdio>

namespace isomount {

bool copy_text(char *dst, std::size_t size, const char *src) noexcept {
    if (dst == nullptr || size == 0) return false;
    if (src == nullptr) src = "";
    std::size_t n = bounded_len(src, size);
    bool fits = n < size;
    if (!fits) n = size - 1;
    // memmove, so source and destination may overlap.
    std::memmove(dst, src, n);
    dst[n] = '\0';
    return fits;
}

bool vformat_text(char *dst, std::size_t size, const char *fmt, std::va_list ap) noexcept {
    if (dst == nullptr || size == 0) return false;
    int n = std::vsnprintf(dst, size, fmt, ap);
    if (n < 0) {
        dst[0] = '\0';
        return false;
    }
    // vsnprintf returns the length of the uncut text without its NUL: 8 characters for 8 bytes
    // give 8, which did not fit.
    return static_cast<std::size_t>(n) < size;
}

bool format_text(char *dst, std::size_t size, const char *fmt, ...) noexcept {
    std::va_list ap;
    va_start(ap, fmt);
    bool ok = vformat_text(dst, size, fmt, ap);
    va_end(ap);
    return ok;
}

bool append_text(char *dst, std::size_t size, const char *src) noexcept {
    if (dst == nullptr || size == 0) return false;
    if (src == nullptr) return true;
    std::size_t have = bounded_len(dst, size);
    if (have >= size) return false;
    std::size_t add = std::strlen(src);
    // Leaves room for the NUL: with size 8 and 5 bytes held, 2 more fit and 3 do not.
    if (add >= size - have) return false;
    std::memcpy(dst + have, src, add + 1);
    return true;
}

bool path_on_volume(const char *path, const char *volume) noexcept {
    if (path == nullptr || volume == nullptr || volume[0] == '\0') return false;
    const std::size_t n = std::strlen(volume);
    // Equal first n bytes prove that path is at least n long, so path[n] can be read.
    return std::strncmp(path, volume, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

}  // namespace isomount
