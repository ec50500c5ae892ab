// What the tool adds to the library's and the mount tool's words where they leave the admin
// guessing: which volumes an image may lie on, and what "wrong fs type" means for a disc image.
#include <cstring>

#include "isoshare.hpp"

namespace isoshare {

std::string volume_list() {
    std::string list;
    for (int n = 1; n <= ISOMOUNT_VOLUME_COUNT; ++n) {
        char path[32] = {};
        if (isVolumeExist(n, path) != 1) continue;
        list += (list.empty() ? "" : ", ") + quote_text(path);
    }
    return list.empty() ? "the volume table lists none" : "the volumes are " + list;
}

std::string with_hints(const std::string &words) {
    if (words.find("wrong fs type") != std::string::npos)
        return words + " (not an ISO 9660 or UDF image, or one this kernel has no driver for)";
    if (words.find("lies on no volume") != std::string::npos) return words + " (" + volume_list() + ")";
    return words;
}

}  // namespace isoshare
