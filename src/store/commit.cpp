// Writing the share list back to every volume (commit), deleting the current configuration files,
// migrating a volume from its older files (merge), and telling the other services.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "common/debug.hpp"
#include "common/paths.hpp"
#include "common/raii.hpp"
#include "common/text.hpp"
#include "isomount.h"
#include "isoplatform.h"
#include "platform/services.hpp"
#include "store/config_file.hpp"
#include "store/store.hpp"

namespace isomount {
namespace store {
namespace {

constexpr std::size_t kOldLocationSize = 512;

// Copies the location of an older file of the volume into `out` (kOldLocationSize bytes); empty
// when the volume has none or the location would not fit (a cut location names another file).
void old_file_location(const char *file_name, const char *volume_path, char *out) noexcept {
    out[0] = '\0';
    CPtr<char> location(getDataLocationByVolume(file_name, volume_path));
    if (!location) return;
    if (!copy_text(out, kOldLocationSize, location.get())) {
        dbg("merge: location of %s on %s is longer than %zu bytes, not read\n", file_name, volume_path,
            kOldLocationSize - 1);
        out[0] = '\0';
    }
}

void read_old_file(isoMountList *list, const char *file_name, const char *volume_path) noexcept {
    char location[kOldLocationSize];
    old_file_location(file_name, volume_path, location);
    if (location[0] != '\0') isoMount__readXml(list, location, volume_path);
}

// The first listed volume without a current configuration, or false when every listed volume has
// one.
bool first_unmerged_volume(char *volume_path) noexcept {
    for (int n = 1; n <= 4; ++n) {
        if (isVolumeExist(n, volume_path) != 1) continue;
        CPtr<char> current(getDataLocationByVolume(paths::kMergeXmlName, volume_path));
        if (!current) return true;
    }
    return false;
}

}  // namespace

// The temporary file lies in the world-writable /tmp and is handed to the store by name. Only a
// regular file of our own is ours: a link planted there is not followed, and a file another user
// created in the moment between the writer's removal and its exclusive create (the writer then
// gives up) is not stored as this volume's configuration. Once it is ours, /tmp's sticky bit keeps
// other users from replacing it before the store reads it.
bool is_own_regular_file(const char *path) noexcept {
    struct stat st {};
    return path != nullptr && ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

void store_volume(isoMountList *list, int index) noexcept {
    if (index < 0 || index > 3) return;
    save_volume_iso_xml(list, paths::kTmpMergeXml, index);
    if (is_own_regular_file(paths::kTmpMergeXml) && ::access(volumePoint[index], F_OK) == 0)
        saveDataToHiddenByVolume(paths::kTmpMergeXml, volumePoint[index]);
    ::unlink(paths::kTmpMergeXml);
}

}  // namespace store

void isoMount_commit(isoMountList *list) noexcept {
    if (list == nullptr) return;
    removeConfigFileinHidden();
    for (int i = 0; i < 4; ++i) store::store_volume(list, i);
    run_command("sync");
}

}  // namespace isomount

using namespace isomount;

extern "C" {

ISOMOUNT_API void removeConfigFileinHidden(void) {
    for (int n = 1; n <= 4; ++n) {
        char volume_path[4096];
        if (isVolumeExist(n, volume_path) != 1) continue;
        CPtr<char> dirs(getHiddenPathByVolume(volume_path));
        if (!dirs) continue;
        char *save = nullptr;
        for (char *dir = strtok_r(dirs.get(), ",", &save); dir != nullptr; dir = strtok_r(nullptr, ",", &save)) {
            char file[4096];
            // A cut path would name some other file; such a directory is left alone.
            if (!format_text(file, sizeof file, "%s/%s", dir, paths::kMergeXmlName)) continue;
            ::unlink(file);
        }
    }
}

ISOMOUNT_API int merge_ads_local_iso_xml(void) {
    isoMerge_flag = 1;
    auto *list = static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList)));
    if (list == nullptr) return -1;

    char volume_path[store::kVolumePathSize] = {};
    if (!store::first_unmerged_volume(volume_path)) {
        Free_isoMountList(list);
        return 0;
    }
    // The ADS file comes first, so that its shares keep their names and the local file's shares
    // of the same names get numbered ones.
    if (xml_get_int(paths::kAdsEnableKey) != 0) store::read_old_file(list, paths::kAdsXmlName, volume_path);
    store::read_old_file(list, paths::kLocalXmlName, volume_path);

    List_isoMountNode(list);
    // Only the merged volume's configuration is written: the others keep theirs.
    for (int i = 0; i < 4; ++i)
        if (std::strstr(volume_path, volumePoint[i]) != nullptr) store::store_volume(list, i);
    Free_isoMountList(list);

    run_command("iso_mount -o");
    run_cifsconf();
    return run_command("atalkconf");
}

ISOMOUNT_API int run_cifsconf(void) { return run_command("cifsconf"); }

ISOMOUNT_API int isoMount_usagestat(isoMountList *list) {
    if (list == nullptr) return -1;
    int count = 0;
    for (const isoMountNode *node = list->head; node != nullptr; node = node->next) ++count;
    return iso_vasystem("usagestat --iso-share-num %s", itoa(count));
}

}  // extern "C"
