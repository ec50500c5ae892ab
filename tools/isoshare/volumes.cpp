// The volumes of the volume table that are not served (away, untrusted, or one directory listed
// twice), as every document of the shares shows them: their shares are neither loaded nor mounted,
// so a list, a status and a restore that left them out would say all is in order.
#include <cstdio>
#include <cstdlib>

#include "isoshare.hpp"

namespace isoshare {

const char *volume_state_word(int32_t state) {
    switch (state) {
    case ISOMOUNT_VOLUME_SERVED: return "served";
    case ISOMOUNT_VOLUME_MISSING: return "away-missing";
    case ISOMOUNT_VOLUME_NOT_MOUNTED: return "away-not-mounted";
    case ISOMOUNT_VOLUME_UNTRUSTED: return "untrusted";
    case ISOMOUNT_VOLUME_DUPLICATE: return "duplicate";
    default: return "unknown";
    }
}

std::vector<isoMountVolumeInfo> listed_volumes() {
    std::vector<isoMountVolumeInfo> volumes;
    for (int n = 1; n <= ISOMOUNT_VOLUME_COUNT; ++n) {
        isoMountVolumeInfo info {};
        if (isoMount_volume_info(n, &info) == 1) volumes.push_back(info);
    }
    return volumes;
}

int volume_problems(const std::vector<isoMountVolumeInfo> &volumes) {
    int problems = 0;
    for (const isoMountVolumeInfo &v : volumes)
        if (v.state != ISOMOUNT_VOLUME_SERVED) ++problems;
    return problems;
}

nlohmann::json volumes_json(const std::vector<isoMountVolumeInfo> &volumes) {
    nlohmann::json list = nlohmann::json::array();
    for (const isoMountVolumeInfo &v : volumes) {
        nlohmann::json j = {{"number", v.number},
                            {"path", field_text(v.path)},
                            {"state", volume_state_word(v.state)},
                            {"reason", field_text(v.reason)}};
        if (v.state == ISOMOUNT_VOLUME_DUPLICATE) j["same_as"] = v.same_as;
        list.push_back(j);
    }
    return list;
}

void print_volume_problems(const std::vector<isoMountVolumeInfo> &volumes) {
    for (const isoMountVolumeInfo &v : volumes)
        if (v.state != ISOMOUNT_VOLUME_SERVED)
            out("volume Volume_%d %s: %s: %s\n", v.number, quote_text(field_text(v.path)).c_str(),
                volume_state_word(v.state), printable(field_text(v.reason)).c_str());
}

bool warn_away_volumes() { return warn_away_volumes(listed_volumes()); }

bool warn_away_volumes(const std::vector<isoMountVolumeInfo> &volumes) {
    bool any = false;
    for (const isoMountVolumeInfo &v : volumes) {
        if (v.state == ISOMOUNT_VOLUME_SERVED) continue;
        std::fflush(stdout);
        const std::string path = field_text(v.path);
        if (v.state == ISOMOUNT_VOLUME_MISSING || v.state == ISOMOUNT_VOLUME_NOT_MOUNTED)
            std::fprintf(stderr, "isoshare: warning: Volume_%d (%s) is away (%s): its shares are not shown\n",
                         v.number, path.c_str(), printable(field_text(v.reason)).c_str());
        else
            // One directory listed twice: its shares are shown once, as the first volume's.
            std::fprintf(stderr, "isoshare: warning: Volume_%d (%s) is not served (%s): %s\n", v.number, path.c_str(),
                         printable(field_text(v.reason)).c_str(),
                         v.state == ISOMOUNT_VOLUME_DUPLICATE ? "its shares are shown once, as that volume's"
                                                              : "its shares are not shown");
        any = true;
    }
    return any;
}

}  // namespace isoshare
