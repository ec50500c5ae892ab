/*
 * Cuts a stream into lines under one of three rules, and trims line ends. Each call of next()
 * resets size_, then fills whole_ or piece_ as rule_ asks, overwriting the text returned before.
 */
#include "common/lines.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

namespace isomount {

void strip_line_end(char *text) noexcept {
    if (text == nullptr) return;
    std::size_t n = std::strlen(text);
    while (n > 0 && std::iscntrl(static_cast<unsigned char>(text[n - 1]))) text[--n] = '\0';
}

// getline may have allocated whole_ even when it failed; under the other rules it stays null,
// which free accepts.
LineReader::~LineReader() { std::free(whole_); }

char *LineReader::next() noexcept {
    size_ = 0;
    if (in_ == nullptr) return nullptr;
    switch (rule_) {
        case LongLines::kWhole: {
            const ssize_t n = ::getline(&whole_, &cap_, in_);
            if (n < 0) return nullptr;
            size_ = static_cast<std::size_t>(n);
            return whole_;
        }
        case LongLines::kPieces: {
            if (std::fgets(piece_, sizeof piece_, in_) == nullptr) return nullptr;
            size_ = std::strlen(piece_);
            return piece_;
        }
        case LongLines::kSkip:
            break;
    }
    // Bytes are counted as read, so NUL bytes in a damaged file cannot make a short line look cut.
    for (;;) {
        std::size_t len = 0;
        bool any = false;
        bool fits = true;
        for (;;) {
            const int c = std::getc(in_);
            if (c == EOF) break;
            any = true;
            if (c == '\n') break;
            // A line of exactly 4095 bytes still fits, leaving the last byte of piece_ for the
            // terminator. Byte 4096 clears fits, and the rest is read but dropped.
            if (len < kLinePiece)
                piece_[len++] = static_cast<char>(c);
            else
                fits = false;
        }
        piece_[len] = '\0';
        // An empty line has set any through its newline and is returned as "" with size 0.
        if (!any) return nullptr;
        if (!fits) continue;
        size_ = len;
        return piece_;
    }
}

}  // namespace isomount
