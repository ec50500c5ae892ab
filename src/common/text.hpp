// Fixed-buffer text helpers: every copy or format into a record field or a work buffer goes
// through these, so nothing is ever written past a buffer and a caller learns whether it fit.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace isomount {

// Copies `src` into `dst` of `size` bytes, cut at size - 1 and always terminated.
// Returns true when the whole text fit. A NULL `src` copies the empty text.
bool copy_text(char *dst, std::size_t size, const char *src) noexcept;

template <std::size_t N>
bool copy_text(char (&dst)[N], const char *src) noexcept {
    return copy_text(dst, N, src);
}

// snprintf into `dst`; returns true when the formatted text fit whole (and formatting worked).
// On a cut the buffer still holds the terminated prefix.
bool format_text(char *dst, std::size_t size, const char *fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));
bool vformat_text(char *dst, std::size_t size, const char *fmt, std::va_list ap) noexcept;

// Appends `src` to the terminated text in `dst`; false (dst unchanged) when it would not fit.
bool append_text(char *dst, std::size_t size, const char *src) noexcept;

// Length of `s` but at most `max` (never reads past s[max - 1]).
inline std::size_t bounded_len(const char *s, std::size_t max) noexcept {
    const void *nul = std::memchr(s, '\0', max);
    return nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - s) : max;
}

// The text of a record field: up to its terminator, or the whole field when it has none.
template <std::size_t N>
std::string_view field_text(const char (&field)[N]) noexcept {
    return {field, bounded_len(field, N)};
}

// Whether `path` lies on the volume whose directory is `volume`: it is that directory, or
// continues it with '/'. "/mnt/HD/HD_a2x/f" is not on "/mnt/HD/HD_a2", and neither is a path that
// only holds the volume's directory further on. False for NULL or an empty volume.
bool path_on_volume(const char *path, const char *volume) noexcept;

}  // namespace isomount
