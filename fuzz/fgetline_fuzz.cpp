// fgetline against a plain reference reader over the same bytes: same results, same pieces, and
// never a byte written outside the buffer (the buffer is allocated to its exact size).
//
// Input: the first byte chooses the buffer size (2 to 41, or 2048 for 0xFF), the rest is the
// stream, fed through fmemopen.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "isomount.h"

namespace {

bool separator(unsigned char c) { return c == '\n' || c == '\r' || c == '\v' || c == '\b'; }

// The next piece from bytes[*pos...]: -1 at the end, else the piece's bytes in *piece.
int reference_next(const std::string &bytes, size_t *pos, size_t size, std::string *piece) {
    while (*pos < bytes.size() && separator(static_cast<unsigned char>(bytes[*pos]))) ++*pos;
    if (*pos >= bytes.size()) return -1;
    piece->clear();
    while (*pos < bytes.size() && piece->size() < size - 1 && !separator(static_cast<unsigned char>(bytes[*pos])))
        piece->push_back(bytes[(*pos)++]);
    return static_cast<int>(strnlen(piece->data(), piece->size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const size_t buf_size = data[0] == 0xFF ? 2048 : 2 + data[0] % 40;
    const std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);

    std::string copy = bytes;  // fmemopen wants a writable buffer
    FILE *f = fmemopen(copy.data(), copy.size(), "r");
    if (f == nullptr) abort();
    char *buf = static_cast<char *>(malloc(buf_size));
    if (buf == nullptr) abort();

    size_t pos = 0;
    std::string piece;
    for (;;) {
        const int want = reference_next(bytes, &pos, buf_size, &piece);
        const int got = fgetline(f, buf, static_cast<int>(buf_size));
        if (got != want) abort();
        if (got < 0) break;
        // The stored bytes are the piece's, NULs included, and the piece is terminated.
        if (memcmp(buf, piece.data(), piece.size()) != 0 || buf[piece.size()] != '\0') abort();
    }
    // The end stays the end.
    if (fgetline(f, buf, static_cast<int>(buf_size)) != -1) abort();
    free(buf);
    fclose(f);
    return 0;
}
