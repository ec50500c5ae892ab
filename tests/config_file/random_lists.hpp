// Random share lists for the configuration-file tests: shares with every text that the writer's
// escaping and its rules for leaving a share out must get right, on every volume and off them.
#pragma once

#include <cstdint>

#include "share_fixtures.hpp"

namespace configfx {

// A small seeded generator, so that a failing round can be run again.
struct Rng {
    std::uint32_t x;
    std::uint32_t next(std::uint32_t n) {
        x = x * 1664525u + 1013904223u;
        return (x >> 8) % n;
    }
};

// Up to 11 shares with random texts (markup characters, "]]>", blanks, carriage returns,
// multi-byte characters, at times a byte that is no UTF-8 or a control character), random
// numbers and availability words, spread over the four volumes and a path on none; at times
// the platform's own share names.
sharefx::ListPtr random_list(Rng &r);

}  // namespace configfx
