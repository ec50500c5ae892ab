// A share name against the other shares: SMB clients reach a share by its name as Samba folds
// it, so a new name must differ from every other share's name even then; and a name that the
// files record more than once cannot tell an operation which record it means.
#include <string>

#include "common/last_error.hpp"
#include "common/share_name.hpp"
#include "ops/ops.hpp"
#include "store/config_file.hpp"

namespace isomount::ops {
namespace {

// Where a share's record is kept: the volume its image lies on.
std::string volume_of(const Share &share) {
    const int index = volume_index_of(share.path.c_str(), share.path.size() + 1);
    return index >= 0 ? volumePoint[index] : share.path;
}

}  // namespace

const char *name_refusal_reason(int code) noexcept {
    switch (code) {
    case ISOMOUNT_REFUSE_NAME_EMPTY: return "the share name is empty";
    case ISOMOUNT_REFUSE_NAME_COMPONENT: return "the share name holds \"/\" or is \".\" or \"..\"";
    case ISOMOUNT_REFUSE_NAME_TEXT:
        return "the share name holds a control byte or is not valid UTF-8 (or does not end within its field)";
    case ISOMOUNT_REFUSE_NAME_NOT_STORED:
        return "the share name holds \"USBDisk\" or is \"P2P\": such shares are never stored";
    case ISOMOUNT_REFUSE_NAME_RESERVED:
        return "the SMB service would read the share name as one of its own sections (global, globals, homes, "
               "printers, print$, ipc$; case and blanks do not count)";
    case ISOMOUNT_REFUSE_NAME_SMB:
        return "the SMB service cannot publish the share name as written (a blank at either end, a run of blanks, "
               "\"]\", \"\\\" or \"%\")";
    default: return nullptr;
    }
}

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
        return -1;
    }
}

bool recorded_once(const char *name, const std::vector<const Share *> &records) noexcept {
    if (records.size() < 2) return true;
    try {
        std::string where;
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (i > 0) where += i + 1 == records.size() ? " and " : ", ";
            where += volume_of(*records[i]);
        }
        set_last_error("share '%s' is recorded %zu times (on %s): nothing done while the records cannot be told "
                       "apart",
                       name, records.size(), where.c_str());
    } catch (...) {
        set_last_error("share %s is recorded more than once: nothing done", name);
    }
    return false;
}

}  // namespace isomount::ops
