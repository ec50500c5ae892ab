// Line reading shared by the probe and the share-name lookup: the kernel files and the platform
// file are read in pieces of at most 4095 bytes, each with its trailing control bytes stripped.
#pragma once

#include <cstdio>

#include "common/lines.hpp"

namespace isomount::sysinfo {

// Calls fn(line) for every piece of at most kLinePiece bytes. A line longer than that arrives as
// several pieces, each tested on its own: the texts searched for are short, and a piece never
// reaches past its buffer.
template <typename Fn>
void for_each_line(std::FILE *in, Fn &&fn) {
    LineReader lines(in, LongLines::kPieces);
    while (char *line = lines.next()) {
        strip_line_end(line);
        fn(static_cast<const char *>(line));
    }
}

}  // namespace isomount::sysinfo
