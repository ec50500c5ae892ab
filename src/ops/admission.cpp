// What an add or a rename refuses before anything is mounted or stored. The store never keeps
// some shares (names it skips, images on no volume it writes), and a share that is mounted and
// reported as added but never stored is worse than a refusal: it vanishes at the next change.
// Add and rename share these checks, and the tool asks them (isoMount_add_refusal) to say why.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "acl/acl.hpp"
#include "common/component.hpp"
#include "common/paths.hpp"
#include "common/raii.hpp"
#include "common/share_name.hpp"
#include "common/text.hpp"
#include "mount/mount.hpp"
#include "ops/ops.hpp"
#include "store/config_file.hpp"
#include "store/store.hpp"

namespace isomount::ops {
namespace {

bool starts_with_dir(const char *path, const char *dir) noexcept {
    const std::size_t n = std::strlen(dir);
    return n > 0 && std::strncmp(path, dir, n) == 0 && (dir[n - 1] == '/' || path[n] == '/');
}

// True when volume index `index` (into volumePoint) is listed in the volume table: only those
// volumes are loaded again, so only their shares are ever seen after the commit.
bool volume_listed(std::FILE *table, int index) noexcept {
    for (int n = 1; n <= ISOMOUNT_VOLUME_COUNT; ++n) {
        char volume_path[store::kVolumePathSize] = {};
        std::rewind(table);
        if (store::find_volume(table, n, volume_path) == 1 && std::strcmp(volume_path, volumePoint[index]) == 0)
            return true;
    }
    return false;
}

// Where the image really lies must be a listed volume too, and never a share: an image reached
// through a link into another share's mount would be stored as a file of the volume, and that
// share's unmount would pull it away.
int resolved_image_refusal(const char *path, std::FILE *table) noexcept {
    CPtr<char> real(::realpath(path, nullptr));
    if (!real) return ISOMOUNT_REFUSE_IMAGE_UNREADABLE;
    if (starts_with_dir(real.get(), paths::kIsoMountDir)) return ISOMOUNT_REFUSE_IMAGE_IN_SHARE;
    for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i) {
        if (!volume_listed(table, i)) continue;
        CPtr<char> point(::realpath(volumePoint[i], nullptr));
        if (point && starts_with_dir(real.get(), point.get())) return ISOMOUNT_REFUSE_NONE;
    }
    return ISOMOUNT_REFUSE_IMAGE_NO_VOLUME;
}

int image_refusal(const char *path) noexcept {
    if (path[0] == '\0') return ISOMOUNT_REFUSE_IMAGE_EMPTY;
    if (!storable(path, ISOMOUNT_PATH_SIZE)) return ISOMOUNT_REFUSE_IMAGE_TEXT;
    // Absolute: the shell escaping keeps a path one word, but a relative one starting with "-"
    // would still reach "mount" as an option, and the store keeps absolute paths only.
    if (path[0] != '/') return ISOMOUNT_REFUSE_IMAGE_RELATIVE;
    if (::access(path, R_OK) != 0) return ISOMOUNT_REFUSE_IMAGE_UNREADABLE;
    if (starts_with_dir(path, paths::kIsoMountDir)) return ISOMOUNT_REFUSE_IMAGE_IN_SHARE;
    // The path as given is what the store files under a volume.
    const int index = volume_index_of(path, ISOMOUNT_PATH_SIZE);
    FilePtr table(std::fopen(paths::kSharedName, "re"));
    if (index < 0 || !table || !volume_listed(table.get(), index)) return ISOMOUNT_REFUSE_IMAGE_NO_VOLUME;
    return resolved_image_refusal(path, table.get());
}

int mount_dir_refusal(const char *dir) noexcept {
    struct stat st {};
    if (::lstat(dir, &st) != 0) return ISOMOUNT_REFUSE_NONE;  // made by the add
    // Mounting on a link would mount on its target (a data volume, any directory at all).
    if (!S_ISDIR(st.st_mode)) return ISOMOUNT_REFUSE_DIR_NOT_DIRECTORY;
    // A directory that a filesystem is mounted on belongs to a share (a renamed share keeps its
    // former directory): mounting over it would hide that share's image.
    if (mount::still_mounted(dir)) return ISOMOUNT_REFUSE_DIR_MOUNTED;
    return ISOMOUNT_REFUSE_NONE;
}

}  // namespace

int name_refusal(const char *name) noexcept {
    if (name == nullptr) return -1;
    // The file could keep a tab or a line break, but no smb.conf section name can.
    if (!storable(name, ISOMOUNT_NAME_SIZE) || has_control_byte(name)) return ISOMOUNT_REFUSE_NAME_TEXT;
    if (name[0] == '\0') return ISOMOUNT_REFUSE_NAME_EMPTY;
    if (!is_one_component(name)) return ISOMOUNT_REFUSE_NAME_COMPONENT;
    if (writer_skips_name(name, ISOMOUNT_NAME_SIZE)) return ISOMOUNT_REFUSE_NAME_NOT_STORED;
    if (smb_reserved_name(name)) return ISOMOUNT_REFUSE_NAME_RESERVED;
    return ISOMOUNT_REFUSE_NONE;
}

bool read_list_emptied(const char *read_list) noexcept {
    acl::LiveGroups groups;
    return acl::validation_empties(read_list, groups);
}

int add_refusal(const isoMountNode &node, const ShareTable *table) noexcept {
    if (int r = name_refusal(node.name); r != ISOMOUNT_REFUSE_NONE) return r;
    if (table != nullptr)
        if (int r = name_clash(*table, node.name, nullptr); r != ISOMOUNT_REFUSE_NONE) return r;
    if (int r = image_refusal(node.path); r != ISOMOUNT_REFUSE_NONE) return r;
    if (!settings_storable(node)) return ISOMOUNT_REFUSE_SETTINGS_TEXT;
    if (read_list_emptied(node.read_list)) return ISOMOUNT_REFUSE_READ_LIST_EMPTIED;
    char dir[ISOMOUNT_PATH_SIZE];
    if (!format_text(dir, sizeof dir, "%s%s", paths::kIsoMountDir, node.name))
        return ISOMOUNT_REFUSE_NAME_TEXT;
    return mount_dir_refusal(dir);
}

int mount_dir_refusal_for_add(const char *dir) noexcept { return mount_dir_refusal(dir); }

}  // namespace isomount::ops

using namespace isomount;

extern "C" ISOMOUNT_API int isoMount_add_refusal(const isoMountNode *node) {
    if (node == nullptr) return -1;
    ShareTable table;
    if (!load_shares(&table)) return -1;
    return ops::add_refusal(*node, &table);
}

extern "C" ISOMOUNT_API int isoMount_name_refusal(const char *name) { return ops::name_refusal(name); }
