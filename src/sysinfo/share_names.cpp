// Share names of the volume and USB directories, as the platform lists them in /etc/shared_name
// ("<share name> = <directory>").
#include <cstdio>
#include <cstring>

#include "common/debug.hpp"
#include "common/paths.hpp"
#include "common/raii.hpp"
#include "sysinfo/lines.hpp"
#include "sysinfo/sysinfo.hpp"

namespace isomount::sysinfo {
namespace {

// Slot codes of the table below: the two volumes, the USB partitions 1 to 15, the whole USB disk.
constexpr int kSlotA2 = -1;
constexpr int kSlotB2 = -2;
constexpr int kSlotC = 15;

struct NameRule {
    const char *dir;
    const char *format;  // only its first conversion, the line's first word, is stored
    int slot;
};

// Searched in this order, first match wins: a shorter name is contained in the longer ones
// (HD_c in HD_c1, HD_c1 in HD_c12), so the longer ones come first.
constexpr NameRule kRules[] = {
    {"HD_a2", "%511s = HD_a2", kSlotA2},   {"HD_b2", "%511s = HD_b2", kSlotB2},
    {"HD_c10", "%511s = HD_c10", 9},       {"HD_c11", "%511s = HD_c11", 10},
    {"HD_c12", "%511s = HD_c12", 11},      {"HD_c13", "%511s = HD_c13", 12},
    {"HD_c14", "%511s = HD_c14", 13},      {"HD_c15", "%511s = HD_c15", 14},
    {"HD_c1", "%511s = HD_c1", 0},         {"HD_c2", "%511s = HD_c2", 1},
    {"HD_c3", "%511s = HD_c3", 2},         {"HD_c4", "%511s = HD_c4", 3},
    {"HD_c5", "%511s = HD_c5", 4},         {"HD_c6", "%511s = HD_c6", 5},
    {"HD_c7", "%511s = HD_c7", 6},         {"HD_c8", "%511s = HD_c8", 7},
    {"HD_c9", "%511s = HD_c9", 8},         {"HD_c", "%511s = HD_c", kSlotC},
};

char *slot_of(hd_raid_info &info, int slot) noexcept {
    if (slot == kSlotA2) return info.share_name_a2;
    if (slot == kSlotB2) return info.share_name_b2;
    if (slot == kSlotC) return info.share_name_c;
    return info.share_name_c_part[slot];
}

void read_share_name_line(hd_raid_info &info, const char *line) noexcept {
    for (const NameRule &rule : kRules) {
        if (std::strstr(line, rule.dir) == nullptr) continue;
        // Every slot is 512 bytes and the conversion stores at most 511 plus the terminator. A
        // line holding the name has a first word, but scan into a scratch word anyway so that a
        // failed scan leaves the slot as it was.
        char word[512] = {};
        if (std::sscanf(line, rule.format, word) >= 1) std::memcpy(slot_of(info, rule.slot), word, sizeof word);
        return;
    }
}

}  // namespace

void read_share_names(hd_raid_info &info, std::FILE *in) noexcept {
    for_each_line(in, [&](const char *line) { read_share_name_line(info, line); });
}

int load_share_names(hd_raid_info &info) noexcept {
    FilePtr in(std::fopen(paths::kSharedName, "re"));
    if (!in) return -1;
    read_share_names(info, in.get());
    in.reset();
    dbg("share name HD_a2=[%s]\n", info.share_name_a2);
    dbg("share name HD_b2=[%s]\n", info.share_name_b2);
    return 0;
}

}  // namespace isomount::sysinfo
