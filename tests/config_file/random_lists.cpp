// Random share lists for the configuration-file tests (random_lists.hpp).
#include "random_lists.hpp"

#include <string>

namespace configfx {

namespace {

// Pieces that the escaping and the layout must get right.
const char *const kPieces[] = {
    "&", "<", ">", "\r", "\n", "\t", "\"", "'", "]]>", "&amp;", "&lt;", " ", "  ", "disc",
    "\xc3\xa9", "\xe2\x9c\x93", "\xf0\x9f\x92\xbf", "#alice#", ",", "#@staff#", "-", "0",
    "\xff",  // not UTF-8: the share is left out by both writers
    "\x01",  // a control character XML cannot carry
};

std::string random_text(Rng &r, std::size_t max_pieces) {
    std::string s;
    const std::size_t n = r.next(static_cast<std::uint32_t>(max_pieces + 1));
    for (std::size_t i = 0; i < n; ++i) {
        // The last two pieces are rare, so most shares are written.
        std::uint32_t k = r.next(sizeof kPieces / sizeof kPieces[0] - 2);
        if (r.next(40) == 0) k = sizeof kPieces / sizeof kPieces[0] - 1 - r.next(2);
        s += kPieces[k];
    }
    return s;
}

int random_int(Rng &r) {
    const int values[] = {0, 1, -1, 7, INT32_MIN, INT32_MAX, -12345, 42};
    return values[r.next(8)];
}

}  // namespace

sharefx::ListPtr random_list(Rng &r) {
    auto list = sharefx::new_list();
    const char *const volumes[] = {"/mnt/HD/HD_a2", "/mnt/HD/HD_b2", "/mnt/HD/HD_c2", "/mnt/HD/HD_d2", "/mnt/USB"};
    const std::uint32_t n = r.next(12);
    for (std::uint32_t i = 0; i < n; ++i) {
        sharefx::Share s;
        switch (r.next(10)) {
            case 0: s.name = "P2P"; break;
            case 1: s.name = "my USBDisk" + std::to_string(i); break;
            default: s.name = random_text(r, 4) + "#" + std::to_string(i);
        }
        s.comment = random_text(r, 6);
        s.path = std::string(volumes[r.next(5)]) + "/" + random_text(r, 5);
        s.mount_path = "/mnt/isoMount/" + random_text(r, 3);
        s.read_list = random_text(r, 4);
        s.invalid_users = random_text(r, 3);
        const char *const words[] = {"yes", "no", "", "YES", "n&o", "<y>"};
        s.available = words[r.next(6)];
        s.media_flag = random_int(r);
        s.remote_access = random_int(r);
        s.share_access_locked = random_int(r);
        s.target_path = random_int(r);
        sharefx::insert(list.get(), s);
        // Records as callers may hand them over: the flag rule of the insert made the switches
        // 0 or 1, so negative and large values are put back in place.
        list->tail->remote_access = s.remote_access;
        list->tail->target_path = s.target_path;
    }
    return list;
}

}  // namespace configfx
