// What an add or a rename refuses before anything is mounted or stored. The store never keeps
// some shares (names it skips, images on no volume it writes), and a share that is mounted and
// reported as added but never stored is worse than a refusal: it vanishes at the next change.
// Add and rename share these checks, and each refusal leaves its reason in last_error(); other
// programs may ask them beforehand (isoMount_add_refusal, isoMount_name_refusal).
// The restore, which runs as root at boot on images in folders that users may write, checks each
// image again with the same code before it mounts it.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string_view>
#include <unistd.h>
#include <utility>

#include "acl/acl.hpp"
#include "common/component.hpp"
#include "common/last_error.hpp"
#include "common/paths.hpp"
#include "common/raii.hpp"
#include "common/share_name.hpp"
#include "common/switches.hpp"
#include "common/text.hpp"
#include "common/volume_path.hpp"
#include "mount/mount.hpp"
#include "ops/ops.hpp"
#include "store/config_file.hpp"
#include "store/store.hpp"

namespace isomount::ops {
namespace {

// True when volume index `index` (into volumePoint) is listed in the volume table: only those
// volumes are loaded again, so only their shares are ever seen after the commit.
bool volume_listed(std::FILE *table, int index) noexcept {
    for (int n = 1; n <= ISOMOUNT_VOLUME_COUNT; ++n) {
        char volume_path[store::kVolumePathSize] = {};
        std::rewind(table);
        if (store::find_volume(table, n, volume_path) == 1 && std::strcmp(volume_path, volume_point(index)) == 0)
            return true;
    }
    return false;
}

// Where the image really lies must be a listed volume too, and never a share: an image reached
// through ".." into another share's mount would be stored as a file of the volume, and that
// share's unmount would pull it away.
int resolved_image_refusal(const char *path, const ListedVolumes &volumes) noexcept {
    CPtr<char> real(::realpath(path, nullptr));
    if (!real) return ISOMOUNT_REFUSE_IMAGE_UNREADABLE;
    if (path_on_volume(real.get(), paths::kIsoMountDir)) return ISOMOUNT_REFUSE_IMAGE_IN_SHARE;
    for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i) {
        if (!volumes.listed[i]) continue;
        CPtr<char> point(::realpath(volume_point(i), nullptr));
        if (point && path_on_volume(real.get(), point.get())) return ISOMOUNT_REFUSE_NONE;
    }
    return ISOMOUNT_REFUSE_IMAGE_NO_VOLUME;
}

// Walks the absolute `path` from "/" one component at a time, each opened with O_PATH |
// O_NOFOLLOW: the folders of a data volume are writable over the network, so any of them, or the
// image itself, may have been replaced by a link to a root-only file, a device or a file outside
// every volume. Nothing is read or opened for reading on the way (a FIFO or a device is never
// opened). "." and ".." are walked like any component; where they lead is checked afterwards.
void walk_without_links(const char *path, ImageCheck &out) noexcept {
    const std::size_t len = std::strlen(path);
    // "image/" would name a directory: no regular file ends in a slash.
    if (path[len - 1] == '/') {
        out.refusal = ISOMOUNT_REFUSE_IMAGE_NOT_FILE;
        return;
    }
    // The first component is opened by its absolute name, the rest through the descriptor of the
    // directory before: the same lookups as from a descriptor of "/", but an emulator that maps
    // absolute names into a library prefix (qemu-user, as the cross-built tests run) maps this one
    // as it maps every other, where "/" itself would land in the prefix.
    Fd dir;
    const char *at = path;
    for (;;) {
        while (*at == '/') ++at;
        const char *end = std::strchr(at, '/');
        const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - at) : std::strlen(at);
        char component[NAME_MAX + 2];
        if (n > NAME_MAX) {
            out.refusal = ISOMOUNT_REFUSE_IMAGE_UNREADABLE;
            out.sys_errno = ENAMETOOLONG;
            return;
        }
        const std::size_t lead = dir ? 0 : 1;
        component[0] = '/';
        std::memcpy(component + lead, at, n);
        component[lead + n] = '\0';
        Fd next(dir ? ::openat(dir.get(), component, O_PATH | O_NOFOLLOW | O_CLOEXEC)
                    : ::open(component, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!next || ::fstat(next.get(), &st) != 0) {
            out.refusal = ISOMOUNT_REFUSE_IMAGE_UNREADABLE;
            out.sys_errno = errno;
            return;
        }
        if (S_ISLNK(st.st_mode)) {
            out.refusal = ISOMOUNT_REFUSE_IMAGE_LINK;
            return;
        }
        if (end == nullptr) {
            if (!S_ISREG(st.st_mode)) {
                out.refusal = ISOMOUNT_REFUSE_IMAGE_NOT_FILE;
                return;
            }
            out.dev = st.st_dev;
            out.ino = st.st_ino;
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            out.refusal = ISOMOUNT_REFUSE_IMAGE_UNREADABLE;
            out.sys_errno = ENOTDIR;
            return;
        }
        dir = std::move(next);
        at = end;
    }
}

// True when a component of `path` is ".", ".." or empty (a doubled slash): only then can its
// real path differ from the path itself once no component is a link.
bool has_dot_or_empty_component(const char *path) noexcept {
    for (const char *at = path; *at != '\0';) {
        while (*at == '/') {
            if (at[1] == '/') return true;
            ++at;
        }
        const char *end = std::strchr(at, '/');
        const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - at) : std::strlen(at);
        if ((n == 1 && at[0] == '.') || (n == 2 && at[0] == '.' && at[1] == '.')) return true;
        at += n;
    }
    return false;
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

ListedVolumes listed_volumes() noexcept {
    ListedVolumes volumes;
    FilePtr table(std::fopen(paths::kSharedName, "re"));
    if (table)
        for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i) volumes.listed[i] = volume_listed(table.get(), i);
    return volumes;
}

ImageCheck check_image(const char *path, bool need_read) noexcept {
    return check_image(path, need_read, listed_volumes());
}

ImageCheck check_image(const char *path, bool need_read, const ListedVolumes &volumes) noexcept {
    ImageCheck out;
    if (path == nullptr || path[0] == '\0') {
        out.refusal = ISOMOUNT_REFUSE_IMAGE_EMPTY;
        return out;
    }
    if (!storable(path, ISOMOUNT_PATH_SIZE)) {
        out.refusal = ISOMOUNT_REFUSE_IMAGE_TEXT;
        return out;
    }
    // Absolute: the shell escaping keeps a path one word, but a relative one starting with "-"
    // would still reach "mount" as an option, and the store keeps absolute paths only.
    if (path[0] != '/') {
        out.refusal = ISOMOUNT_REFUSE_IMAGE_RELATIVE;
        return out;
    }
    walk_without_links(path, out);
    if (out.refusal != ISOMOUNT_REFUSE_NONE) return out;
    if (need_read && ::access(path, R_OK) != 0) {
        out.refusal = ISOMOUNT_REFUSE_IMAGE_UNREADABLE;
        out.sys_errno = errno;
        return out;
    }
    if (path_on_volume(path, paths::kIsoMountDir)) {
        out.refusal = ISOMOUNT_REFUSE_IMAGE_IN_SHARE;
        return out;
    }
    // The path as given is what the store files under a volume.
    const int index = volume_index_of(path, ISOMOUNT_PATH_SIZE);
    if (index < 0 || !volumes.listed[index]) {
        out.refusal = ISOMOUNT_REFUSE_IMAGE_NO_VOLUME;
        return out;
    }
    // The walk followed no link, so only "." and ".." (or doubled slashes) can make where the file
    // lies differ from its path.
    if (has_dot_or_empty_component(path)) out.refusal = resolved_image_refusal(path, volumes);
    return out;
}

int name_refusal(const char *name) noexcept {
    if (name == nullptr) return kRefusalFailed;
    // The file could keep a tab or a line break, but no smb.conf section name can.
    if (!storable(name, ISOMOUNT_NAME_SIZE) || has_control_byte(name)) return ISOMOUNT_REFUSE_NAME_TEXT;
    if (name[0] == '\0') return ISOMOUNT_REFUSE_NAME_EMPTY;
    if (!is_one_component(name)) return ISOMOUNT_REFUSE_NAME_COMPONENT;
    if (writer_skips_name(name, ISOMOUNT_NAME_SIZE)) return ISOMOUNT_REFUSE_NAME_NOT_STORED;
    if (smb_reserved_name(name)) return ISOMOUNT_REFUSE_NAME_RESERVED;
    // Mounted and stored, but never offered over SMB: refused like a name the store skips.
    if (smb_name_problem(name) != nullptr) return ISOMOUNT_REFUSE_NAME_SMB;
    return ISOMOUNT_REFUSE_NONE;
}

bool read_list_emptied(const char *read_list) noexcept {
    acl::LiveGroups groups;
    return acl::validation_empties(read_list, groups);
}

namespace {

// The first entry of `list` (a terminated field) that SMB cannot hold, with its reason; false when
// there is none. Entries are split as every list of the library is, at "#" and ",". Every entry
// is judged as it is stored, groups that do not exist yet included: the record keeps them, and
// once such a group exists its entry would take the share off the network.
bool bad_list_entry(const char *list, std::string_view &entry, const char *&why) noexcept {
    std::string_view rest(list);
    while (!rest.empty()) {
        const std::size_t cut = rest.find_first_of("#,");
        const std::string_view e = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (e.empty()) continue;
        if ((why = smb_list_entry_problem(e)) != nullptr) {
            entry = e;
            return true;
        }
    }
    return false;
}

}  // namespace

int list_entry_refusal(const isoMountNode &node) noexcept {
    const std::pair<const char *, const char *> lists[] = {{node.read_list, "read list"},
                                                          {node.invalid_users, "deny list"}};
    for (const auto &[list, what] : lists) {
        std::string_view entry;
        const char *why = nullptr;
        if (!bad_list_entry(list, entry, why)) continue;
        set_last_error("the %s entry '%.*s' cannot be given to the SMB service (it %s)", what,
                       static_cast<int>(entry.size()), entry.data(), why);
        return ISOMOUNT_REFUSE_LIST_SMB;
    }
    return ISOMOUNT_REFUSE_NONE;
}

namespace {

// `refusal`, with its reason in last_error() when it is one.
int said(int refusal, const isoMountNode &node) noexcept {
    if (refusal != ISOMOUNT_REFUSE_NONE) say_refusal(refusal, node, 0);
    return refusal;
}

// The checks of add_refusal, each refusal with its reason in last_error().
int first_add_refusal(const isoMountNode &node, const ShareTable *table, bool check_dir) noexcept {
    if (int r = name_refusal(node.name); r != ISOMOUNT_REFUSE_NONE) return said(r, node);
    if (table != nullptr)
        if (int r = name_clash(*table, node.name, nullptr); r != ISOMOUNT_REFUSE_NONE) return r;
    if (const ImageCheck image = check_image(node.path, true); image.refusal != ISOMOUNT_REFUSE_NONE) {
        say_refusal(image.refusal, node, image.sys_errno);
        return image.refusal;
    }
    if (!settings_storable(node)) return said(ISOMOUNT_REFUSE_SETTINGS_TEXT, node);
    if (read_list_emptied(node.read_list)) return said(ISOMOUNT_REFUSE_READ_LIST_EMPTIED, node);
    if (int r = list_entry_refusal(node); r != ISOMOUNT_REFUSE_NONE) return r;
    if (!check_dir) return ISOMOUNT_REFUSE_NONE;
    char dir[ISOMOUNT_PATH_SIZE];
    if (!format_text(dir, sizeof dir, "%s%s", paths::kIsoMountDir, node.name))
        return said(ISOMOUNT_REFUSE_NAME_TEXT, node);
    return said(mount_dir_refusal(dir), node);
}

}  // namespace

int add_refusal(const isoMountNode &node, const ShareTable *table) noexcept {
    return first_add_refusal(node, table, true);
}

int input_refusal(const isoMountNode &node) noexcept { return first_add_refusal(node, nullptr, false); }

int mount_dir_refusal_for_add(const char *dir) noexcept { return mount_dir_refusal(dir); }

int add_refusal_now(const isoMountNode &node) noexcept {
    clear_last_error();
    ShareTable table;
    if (!load_shares(&table)) {
        if (last_error()[0] == '\0') set_last_error("the shares cannot be loaded (no memory)");
        return kRefusalFailed;
    }
    return add_refusal(node, &table);
}

}  // namespace isomount::ops
