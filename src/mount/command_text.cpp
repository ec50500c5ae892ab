// Command and text helpers: escaping a string so the shell reads it as one word, formatting and
// running a command line, reading a command's output in line pieces, and stripping line ends.
// They keep no state between calls.
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/debug.hpp"
#include "common/lines.hpp"
#include "isomount.h"
#include "mount/mount.hpp"
#include "platform/services.hpp"

namespace isomount::mount {

namespace {

// The shell treats these as syntax (word splitting, quoting, expansion, globbing, redirection,
// job control, history, tilde and brace expansion) or some tools take them as option or
// assignment markers; a backslash in front makes each an ordinary character of the word.
bool needs_backslash(unsigned char c) noexcept {
    return (c >= 0x20 && c <= 0x24) || (c >= 0x26 && c <= 0x2A) || c == 0x2C || c == 0x2D ||
           (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x5E) || c == 0x60 ||
           (c >= 0x7B && c <= 0x7E);
}

// A backslash before a newline would be a line continuation and the shell would drop both, so
// control bytes go inside single quotes, where the shell keeps every byte as it is.
bool is_control(unsigned char c) noexcept { return c >= 0x01 && c <= 0x1F; }

// The separators that end a line piece of command output.
bool is_separator(int c) noexcept { return c == '\n' || c == '\r' || c == '\v' || c == '\b'; }

}  // namespace

std::size_t encoded_size(const char *text) noexcept {
    std::size_t n = 1;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        n += is_control(*p) ? 3 : 2;
    return n;
}

char *shell_encode(const char *text) noexcept {
    // Room for the worst case is taken once, before the loop: two bytes per byte, three for a
    // control byte, and the terminator.
    char *out = static_cast<char *>(std::malloc(encoded_size(text)));
    if (out == nullptr) return nullptr;
    char *w = out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        const unsigned char c = *p;
        if (needs_backslash(c)) {
            *w++ = '\\';
            *w++ = static_cast<char>(c);
        } else if (is_control(c)) {
            *w++ = '\'';
            *w++ = static_cast<char>(c);
            *w++ = '\'';
        } else {
            *w++ = static_cast<char>(c);
        }
    }
    *w = '\0';
    return out;
}

int shell_vformat_and_run(const char *format, std::va_list ap) noexcept {
    char *line = nullptr;
    const int n = vasprintf(&line, format, ap);
    if (n < 0) return ISOMOUNT_COMMAND_UNFORMATTED;  // vasprintf leaves `line` undefined on failure: nothing to free
    const int status = run_shell_command(line);
    std::free(line);
    return status;
}

int read_piece(std::FILE *stream, char *buf, int size) noexcept {
    if (size < 2) {
        // No room for a byte and its terminator; still leave a terminated buffer where we can.
        if (size == 1) buf[0] = '\0';
        return -1;
    }
    if (std::feof(stream) || std::ferror(stream)) return -1;

    flockfile(stream);
    int c = getc_unlocked(stream);
    while (c != EOF && is_separator(c)) c = getc_unlocked(stream);
    if (c == EOF) {
        funlockfile(stream);
        return -1;
    }
    // Read at most size - 1 bytes of the piece. The byte that ends a piece (a separator, or the
    // first byte of the next piece of an over-long line) is given back to the stream, so a
    // separator is skipped by the next call and a long line continues in the next piece.
    const int limit = size - 1;
    int stored = 0;
    while (c != EOF && !is_separator(c) && stored < limit) {
        buf[stored++] = static_cast<char>(c);
        if (stored < limit) c = getc_unlocked(stream);
    }
    if (stored < limit && c != EOF) ungetc(c, stream);
    funlockfile(stream);
    buf[stored] = '\0';
    // A NUL byte in the output is stored like any other byte; the piece's text then ends there,
    // and the result is always the text length the caller will see.
    return static_cast<int>(std::strlen(buf));
}

}  // namespace isomount::mount
