// A share name against the other shares: SMB clients reach a share by its name as Samba folds
// it, so a new name must differ from every other share's name even then; and a name that the
// files record more than once cannot tell an operation which record it means.
#include <algorithm>
#include <cstring>
#include <string>

#include "common/last_error.hpp"
#include "common/paths.hpp"
#include "common/share_name.hpp"
#include "common/switches.hpp"
#include "common/text.hpp"
#include "ops/ops.hpp"
#include "common/volume_path.hpp"
#include "store/config_file.hpp"
#include "store/store.hpp"

namespace isomount::ops {
namespace {

// Where a share's record is kept: the volume its image lies on.
std::string volume_of(const Share &share) {
    const int index = volume_index_of(share.path.c_str(), share.path.size() + 1);
    return index >= 0 ? volume_point(index) : share.path;
}

// The number n of the volume table's "Volume_<n>" that holds the share's record (its image lies
// on that volume), or 0 when none does.
int volume_number_of(const Share &share) noexcept {
    for (int n = 1; n <= ISOMOUNT_VOLUME_COUNT; ++n) {
        char path[store::kVolumePathSize] = {};
        if (store::volume_exists(n, path) == 1 && path_on_volume(share.path, path)) return n;
    }
    return 0;
}

// The reason of each refusal that names one text of the record, the share's name or its image
// path ("%.*s"), worded for the admin who reads it.
enum class Subject { name, image };
struct RefusalText {
    int code;
    Subject subject;
    const char *format;
};
constexpr RefusalText kRefusalTexts[] = {
    {ISOMOUNT_REFUSE_NAME_EMPTY, Subject::name,
     "invalid share name '%.*s' (it must not be empty, hold '/', or be '.' or '..')"},
    {ISOMOUNT_REFUSE_NAME_COMPONENT, Subject::name,
     "invalid share name '%.*s' (it must not be empty, hold '/', or be '.' or '..')"},
    {ISOMOUNT_REFUSE_NAME_TEXT, Subject::name,
     "the share name '%.*s' holds a control byte or is not valid UTF-8; the configuration file cannot keep it"},
    {ISOMOUNT_REFUSE_NAME_NOT_STORED, Subject::name,
     "the share name '%.*s' is never stored (names holding 'USBDisk' and the name 'P2P' belong to the device's own "
     "shares)"},
    {ISOMOUNT_REFUSE_NAME_RESERVED, Subject::name,
     "the share name '%.*s' is one that Samba reads as one of its own sections (global, globals, homes, printers, "
     "print$, ipc$; case and blanks do not count)"},
    {ISOMOUNT_REFUSE_NAME_SMB, Subject::name,
     "the share name '%.*s' cannot be published over SMB as written (a blank at either end, a run of blanks, ']', a "
     "backslash or '%%')"},
    {ISOMOUNT_REFUSE_IMAGE_RELATIVE, Subject::image, "the image path '%.*s' is relative; give it from '/'"},
    {ISOMOUNT_REFUSE_IMAGE_TEXT, Subject::image,
     "the image path '%.*s' holds a control byte or is not valid UTF-8; the configuration file cannot keep it"},
    {ISOMOUNT_REFUSE_IMAGE_NO_VOLUME, Subject::image,
     "the image '%.*s' lies on no volume of the volume table; a share of it would never be stored"},
    {ISOMOUNT_REFUSE_IMAGE_IN_SHARE, Subject::image, "the image '%.*s' lies inside a mounted share"},
    {ISOMOUNT_REFUSE_IMAGE_LINK, Subject::image,
     "the image '%.*s' is a symbolic link, or a folder on its path is one; give the path of the file itself"},
    {ISOMOUNT_REFUSE_IMAGE_NOT_FILE, Subject::image,
     "the image '%.*s' is no regular file (a device, a directory, a FIFO or a socket)"},
};

}  // namespace

void say_refusal(int code, const isoMountNode &node, int sys_errno) noexcept {
    // Bounded: a text of the caller's record may fill its field without a terminator.
    say_refusal(code, RefusalSubject{field_text(node.name), field_text(node.path), node.read_list}, sys_errno);
}

void say_refusal(int code, const RefusalSubject &subject, int sys_errno) noexcept {
    const int name_len = static_cast<int>(subject.name.size());
    const int path_len = static_cast<int>(subject.path.size());
    // A view given as {} has no bytes to point at: printf is always handed a text.
    const char *const name = subject.name.empty() ? "" : subject.name.data();
    const char *const path = subject.path.empty() ? "" : subject.path.data();
    for (const RefusalText &t : kRefusalTexts) {
        if (t.code != code) continue;
        if (t.subject == Subject::name)
            set_last_error_quietly(t.format, name_len, name);
        else
            set_last_error_quietly(t.format, path_len, path);
        return;
    }
    switch (code) {
    case ISOMOUNT_REFUSE_IMAGE_EMPTY: set_last_error_quietly("the image path is empty"); return;
    case ISOMOUNT_REFUSE_IMAGE_UNREADABLE:
        if (sys_errno != 0)
            set_last_error_quietly("cannot read the image '%.*s': %s", path_len, path, std::strerror(sys_errno));
        else
            set_last_error_quietly("cannot read the image '%.*s'", path_len, path);
        return;
    case ISOMOUNT_REFUSE_SETTINGS_TEXT:
        set_last_error_quietly("a setting holds a control byte or is not valid UTF-8 (or does not end within its "
                               "field); the configuration file cannot keep it");
        return;
    case ISOMOUNT_REFUSE_READ_LIST_EMPTIED: say_read_list_emptied(subject.read_list); return;
    case ISOMOUNT_REFUSE_DIR_NOT_DIRECTORY:
    case ISOMOUNT_REFUSE_DIR_MOUNTED:
        set_last_error_quietly("the mount directory '%s%.*s' %s", paths::kIsoMountDir, name_len, name,
                               code == ISOMOUNT_REFUSE_DIR_MOUNTED ? "is still mounted"
                                                                   : "is a symbolic link or not a directory");
        return;
    default:
        // TAKEN, CLASH and LIST_SMB are worded where they are found, with the share or entry they
        // concern.
        return;
    }
}

void say_read_list_emptied(const char *read_list) noexcept {
    set_last_error_quietly("no entry of the read list '%.*s' would stay: its groups do not exist (an empty read list "
                   "opens the share to everybody)",
                   static_cast<int>(bounded_len(read_list, ISOMOUNT_LIST_SIZE)), read_list);
}

void say_not_found(const char *name) noexcept { set_last_error_quietly("no share named '%s'", name); }

int name_clash(const ShareTable &table, const char *name, const Share *self) noexcept {
    try {
        const std::string key = smb_name_key(name);
        for (const Share &s : table.shares()) {
            if (&s == self) continue;
            if (s.name == name) {
                set_last_error("a share named '%s' exists already (on %s)", name, volume_of(s).c_str());
                return ISOMOUNT_REFUSE_NAME_TAKEN;
            }
            if (smb_name_has_key(s.name, key)) {
                set_last_error("the share name '%s' cannot be told apart from the share '%s' (on %s) by SMB clients, "
                               "which ignore case and take a run of blanks as one",
                               name, s.name.c_str(), volume_of(s).c_str());
                return ISOMOUNT_REFUSE_NAME_CLASH;
            }
        }
        return ISOMOUNT_REFUSE_NONE;
    } catch (...) {
        set_last_error("no memory to compare the share name with the other shares");
        return kRefusalFailed;
    }
}

bool recorded_once(const char *name, const std::vector<const Share *> &records) noexcept {
    if (records.size() < 2) return true;
    try {
        std::string where;
        std::vector<int> volumes;
        for (std::size_t i = 0; i < records.size(); ++i) {
            where += i == 0 ? "" : i + 1 == records.size() ? " and " : ", ";
            where += volume_of(*records[i]);
            // Twice in one file cannot be told apart by a volume: each volume is named once.
            const int n = volume_number_of(*records[i]);
            if (n > 0 && std::find(volumes.begin(), volumes.end(), n) == volumes.end()) volumes.push_back(n);
        }
        std::string numbers;
        for (std::size_t i = 0; i < volumes.size(); ++i)
            numbers += (i == 0 ? "" : i + 1 == volumes.size() ? " or " : ", ") + std::to_string(volumes[i]);
        if (volumes.size() > 1)
            set_last_error("share '%s' is recorded %zu times (on %s): nothing done while the records cannot be told "
                           "apart; name the volume of the one meant (%s)",
                           name, records.size(), where.c_str(), numbers.c_str());
        else
            set_last_error("share '%s' is recorded %zu times (on %s): nothing done while the records cannot be told "
                           "apart",
                           name, records.size(), where.c_str());
    } catch (...) {
        set_last_error("share '%s' is recorded more than once: nothing done", name);
    }
    return false;
}

}  // namespace isomount::ops
