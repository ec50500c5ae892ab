// Line reading shared by the probe and the share-name lookup: the kernel files and the platform
// file are read in pieces of at most 4095 bytes, each with its trailing control bytes stripped.
#pragma once

#include <cstdio>
#include <cstring>

#include "isomount.h"

namespace isomount::sysinfo {

inline constexpr int kLineSize = 4096;

// Calls fn(line) for every piece that fgets returns. A line longer than the buffer arrives as
// several pieces, each tested on its own, so nothing past the buffer is ever read or written.
template <typename Fn>
void for_each_line(std::FILE *in, Fn &&fn) {
    if (in == nullptr) return;
    char line[kLineSize];
    std::memset(line, 0, sizeof line);
    while (std::fgets(line, sizeof line, in) != nullptr) {
        remove_0D_0A(line);
        fn(static_cast<const char *>(line));
    }
}

}  // namespace isomount::sysinfo
