// The volume table, the lookup of a numbered volume in the shared-name file, and the loading of
// every share of every listed volume.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "acl/acl.hpp"
#include "common/debug.hpp"
#include "common/lines.hpp"
#include "common/paths.hpp"
#include "common/raii.hpp"
#include "common/text.hpp"
#include "common/volume_path.hpp"
#include "isomount.h"
#include "mount/mount.hpp"
#include "platform/platform.hpp"
#include "store/config_file.hpp"
#include "store/share_table.hpp"
#include "store/store.hpp"

namespace isomount::store {

int find_volume(std::FILE *in, int n, char *volume_path) noexcept {
    if (in == nullptr || volume_path == nullptr) return 0;
    char search[32];
    if (!format_text(search, sizeof search, "Volume_%d = ", n)) return 0;
    // A line cut to the buffer could name a volume it does not: longer lines are skipped.
    LineReader lines(in, LongLines::kSkip);
    while (char *line = lines.next()) {
        strip_line_end(line);
        const char *hit = std::strstr(line, search);
        if (hit == nullptr) continue;
        // The first line naming the volume decides. A path cut to the buffer would name another
        // directory and put the volume's shares on the wrong volume, so it counts as not listed.
        char path[kVolumePathSize];
        if (!format_text(path, sizeof path, "/mnt/HD/%s", hit + std::strlen(search))) return 0;
        std::memcpy(volume_path, path, std::strlen(path) + 1);
        return 1;
    }
    return 0;
}

VolumeStates volume_states() noexcept {
    VolumeStates v;
    FilePtr table(std::fopen(paths::kSharedName, "re"));
    if (!table) return v;
    v.table_read = true;
    bool present[ISOMOUNT_VOLUME_COUNT] = {}, mounted[ISOMOUNT_VOLUME_COUNT] = {};
    for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i) {
        std::rewind(table.get());
        if (find_volume(table.get(), i + 1, v.path[i]) != 1) continue;
        v.listed[i] = true;
        struct stat st {};
        present[i] = ::stat(v.path[i], &st) == 0 && S_ISDIR(st.st_mode);
        mounted[i] = present[i] && mount::still_mounted(v.path[i]);
    }
    for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i) {
        if (!v.listed[i]) continue;
        bool other_mounted = false;
        for (int j = 0; j < ISOMOUNT_VOLUME_COUNT; ++j)
            if (j != i && v.listed[j] && mounted[j]) other_mounted = true;
        // A bare directory that holds a configuration is read like any volume: only one that
        // shows nothing of its own counts as a disk that is not mounted.
        v.away[i] = !present[i] || (!mounted[i] && other_mounted &&
                                    !platform::data_location(paths::kMergeXmlName, v.path[i]));
    }
    return v;
}

int volume_exists(int n, char *volume_path) noexcept {
    FilePtr in(std::fopen(paths::kSharedName, "re"));
    if (!in) {
        std::printf("Can not read %s \n", paths::kSharedName);
        return -1;
    }
    return find_volume(in.get(), n, volume_path);
}

int volume_away(int n) noexcept {
    if (n < 1 || n > ISOMOUNT_VOLUME_COUNT) return -1;
    const VolumeStates v = volume_states();
    if (!v.listed[n - 1]) return -1;
    return v.away[n - 1] ? 1 : 0;
}

bool VolumeStates::any_away() const noexcept {
    for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i)
        if (listed[i] && away[i]) return true;
    return false;
}

bool VolumeStates::on_present_volume(const char *image) const noexcept {
    CPtr<char> real(::realpath(image, nullptr));
    for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i) {
        if (!listed[i] || away[i]) continue;
        if (path_on_volume(image, path[i])) return true;
        CPtr<char> point(::realpath(path[i], nullptr));
        if (real && point && path_on_volume(real.get(), point.get())) return true;
    }
    return false;
}

}  // namespace isomount::store

namespace isomount {

void read_every_volume(ReadTarget target) noexcept {
    for (int n = 1; n <= ISOMOUNT_VOLUME_COUNT; ++n) {
        char volume_path[store::kVolumePathSize] = {};
        if (store::volume_exists(n, volume_path) != 1) continue;
        // No location: the volume has no configuration yet and holds no shares.
        CPtr<char> location = platform::data_location(paths::kMergeXmlName, volume_path);
        if (!location) continue;
        read_config_file(target, location.get(), volume_path);
    }
}

isoMountList *load_list() noexcept {
    ShareTable table;
    // A load that ran out of memory is not every share: a caller that commits it would lose the
    // others.
    isoMountList *list = load_shares(&table) ? table.to_list() : nullptr;
    if (list == nullptr) std::puts("isoMount__getInfo Can not alloc iso mount list ");
    return list;
}

}  // namespace isomount
