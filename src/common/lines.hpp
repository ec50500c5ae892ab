// Reading text files line by line. Every reader of a file or a command's output in the library
// goes through LineReader and names the rule it needs for a line longer than its buffer: a file
// whose lines are keys and values cannot take the tail of a long line for a line of its own,
// while a listing searched for a text may look at pieces, and a kernel table is read whole.
#pragma once

#include <cstddef>
#include <cstdio>

namespace isomount {

// Strips trailing control bytes (iscntrl: the line end "\r\n" among them) in place; spaces stay.
// NULL is ignored.
void strip_line_end(char *text) noexcept;

enum class LongLines {
    // Lines of any length, as getline reads them (the newline kept); the buffer grows as needed.
    kWhole,
    // A line longer than kLinePiece bytes arrives as several pieces, as fgets cuts it (a piece
    // keeps the newline that ends it), each taken on its own; nothing is ever lost or skipped.
    kPieces,
    // Lines of at most kLinePiece bytes, without their newline; a longer line is consumed to its
    // end and not returned, so its continuation is never taken for a line of its own.
    kSkip,
};

// The longest piece or line kPieces and kSkip return (their buffer holds one more byte).
inline constexpr std::size_t kLinePiece = 4095;

class LineReader {
public:
    LineReader(std::FILE *in, LongLines rule) noexcept : in_(in), rule_(rule) {}
    ~LineReader();
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // The next line (terminated; it may hold NUL bytes of a damaged file, which size() counts),
    // or nullptr at the end of input, on a read error, without memory (kWhole) or for a NULL
    // stream. The text stays valid until the next call; the caller may change it in place.
    char *next() noexcept;
    std::size_t size() const noexcept { return size_; }

private:
    std::FILE *in_;
    LongLines rule_;
    char *whole_ = nullptr;  // kWhole: getline's buffer, owned
    std::size_t cap_ = 0;
    char piece_[kLinePiece + 1] = {};
    std::size_t size_ = 0;
};

}  // namespace isomount
