// The share subcommands: each one reads its options into a record, calls one exported share
// operation and turns its result into an exit status and a message. Why an operation did not
// happen is the library's to say (isoMount_last_error); the tool adds only what concerns the admin
// at the shell: a group name typed that the database does not know (refused) or a user name
// (warned about), its own working directory inside a share, the option that removes a record
// alone.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "isoshare.hpp"

namespace isoshare {

Shares open_shares() {
    Shares shares(isoMount_shares_open());
    if (!shares) throw Failure{"cannot load the share list (out of memory)"};
    return shares;
}

void require_smb_updated(const std::string &name) {
    const char *why = isoMount_last_error();
    static constexpr std::size_t kLen = sizeof(ISOMOUNT_SMB_NOT_UPDATED) - 1;
    if (why != nullptr && std::strncmp(why, ISOMOUNT_SMB_NOT_UPDATED, kLen) == 0)
        throw Failure{(name.empty() ? std::string() : "share " + quote_text(name) + ": ") + why};
}

namespace {

// A volume whose configuration file cannot be read contributes no shares to any list: saying
// nothing would show its shares as gone. Warns on standard error; true when any volume is such.
bool warn_unreadable_volumes() {
    bool any = false;
    for (int n = 1; n <= ISOMOUNT_VOLUME_COUNT; ++n) {
        char *file = isoMount_unreadable_config(n);
        if (file == nullptr) continue;
        char volume_path[32] = {};
        const bool listed = isVolumeExist(n, volume_path) == 1;
        std::fflush(stdout);
        std::fprintf(stderr,
                     "isoshare: warning: Volume_%d%s%s%s: its configuration file %s cannot be read; its shares "
                     "are not shown, and the file is kept as it is\n",
                     n, listed ? " (" : "", listed ? volume_path : "", listed ? ")" : "",
                     quote_text(file).c_str());
        std::free(file);
        any = true;
    }
    return any;
}

}  // namespace

namespace {

// Both warnings about shares that a list cannot show; true when there was one.
bool warn_hidden_volumes() {
    const bool unreadable = warn_unreadable_volumes();
    const bool away = warn_away_volumes();
    return unreadable || away;
}

const isoMountShareView *find_share(const Shares &shares, const std::string &name) {
    return isoMount_shares_find(shares.get(), name.c_str());
}

template <std::size_t N>
void put(char (&field)[N], const std::string &what, const std::string &text) {
    std::string checked = checked_text(what, text, N);
    std::memcpy(field, checked.c_str(), checked.size() + 1);
}

std::unique_ptr<isoMountNode> new_node() { return std::make_unique<isoMountNode>(); }

// The settings options of add, applied over what the record holds already.
void apply_settings(isoMountNode &node, const Invocation &inv) {
    if (auto v = inv.value("comment")) put(node.comment, "--comment", *v);
    if (auto v = inv.value("read-list")) put(node.read_list, "--read-list", *v);
    if (auto v = inv.value("invalid-users")) put(node.invalid_users, "--invalid-users", *v);
    if (auto v = inv.value("media-flag")) node.media_flag = parse_int32("--media-flag", *v);
    if (auto v = inv.value("remote")) node.remote_access = parse_switch("--remote", *v);
    if (auto v = inv.value("locked")) node.share_access_locked = parse_switch("--locked", *v);
    if (auto v = inv.value("target-path")) node.target_path = parse_switch("--target-path", *v);
    if (auto v = inv.value("available"))
        put(node.available, "--available", parse_switch("--available", *v) ? "yes" : "no");
}

// True only when the database answers that no entry of this name exists. A lookup that fails (a
// directory service that does not answer) says nothing, and is left to the library, which keeps
// such an entry as it is.
template <typename Entry, typename Lookup>
bool database_says_unknown(const std::string &name, Lookup lookup) {
    std::vector<char> buf(16384);
    for (int tries = 0; tries < 12; ++tries) {
        Entry entry {};
        Entry *result = nullptr;
        const int rc = lookup(name.c_str(), &entry, buf.data(), buf.size(), &result);
        if (rc == ERANGE) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return rc == 0 && result == nullptr;
    }
    return false;
}

bool group_unknown(const std::string &name) { return database_says_unknown<struct group>(name, ::getgrnam_r); }
bool user_unknown(const std::string &name) { return database_says_unknown<struct passwd>(name, ::getpwnam_r); }

// Calls f(entry) for every entry of an access list, split as the library splits every list. The
// whole list is split before f runs: the splitter keeps its position between calls, so nothing
// may leave a split half done.
template <typename F>
void for_each_list_entry(const std::string &list, F &&f) {
    std::string text = list;  // the splitter writes into the text it splits
    std::vector<std::string> entries;
    for (char *e = isoMount_strtok(text.data(), "#,"); e != nullptr; e = isoMount_strtok(nullptr, "#,"))
        if (*e != '\0') entries.emplace_back(e);  // a list of separators alone holds no entry
    for (const std::string &entry : entries) f(entry);
}

bool holds_blank(const std::string &entry) { return entry.find_first_of(" \t") != std::string::npos; }

// No user or group name of SMB holds a blank, and the library refuses such an entry. Most often
// the admin separated the entries with blanks ('alice @discs'): the entry would otherwise be looked
// up as one name first, and refused as an unknown user or group, which is not what is wrong.
void require_comma_separated(const Invocation &inv) {
    for (const char *option : {"read-list", "invalid-users"}) {
        auto list = inv.value(option);
        if (!list) continue;
        for_each_list_entry(*list, [&](const std::string &entry) {
            if (!holds_blank(entry)) return;
            std::string words, word;
            std::istringstream in(entry);
            while (in >> word) words += (words.empty() ? "" : ",") + word;
            throw Failure{"the entry " + quote_text(entry) + " of --" + option +
                          " holds a blank, which no user or group name may: separate entries with commas (" +
                          quote_text(words) + ")"};
        });
    }
}

// The library keeps a group entry that the database does not know, and validation drops it for as
// long as the group does not exist: an admin who typed it most likely meant another group, so the
// tool refuses it before the library is asked. (A read list of such entries alone, which would
// open the share to everybody, the library refuses itself.)
void require_known_groups(const Invocation &inv) {
    require_comma_separated(inv);
    for (const char *option : {"read-list", "invalid-users"}) {
        auto list = inv.value(option);
        if (!list) continue;
        for_each_list_entry(*list, [&](const std::string &entry) {
            if (entry[0] == '@' && group_unknown(entry.substr(1)))
                throw Failure{"unknown group " + quote_text(entry.substr(1)) + " in --" + option};
        });
    }
}

// A user the database does not know is kept in the list (an account of that name may come
// later), but a typing error would otherwise go unnoticed until that user is refused.
void warn_unknown_users(const Invocation &inv) {
    for (const char *option : {"read-list", "invalid-users"}) {
        auto list = inv.value(option);
        if (!list) continue;
        const bool deny = std::strcmp(option, "invalid-users") == 0;
        for_each_list_entry(*list, [&](const std::string &entry) {
            if (entry[0] == '@' || !user_unknown(entry)) return;
            std::fflush(stdout);
            std::fprintf(stderr, "isoshare: warning: unknown user %s in --%s: %s\n", quote_text(entry).c_str(),
                         option,
                         deny ? "nobody of that name is refused now" : "nobody of that name can use the share");
        });
    }
}

// The library's reason for the operation just called, as the message of a failure; `fallback`
// when the library gave none.
Failure library_failure(const std::string &fallback) {
    const char *why = isoMount_last_error();
    if (why != nullptr && why[0] != '\0') return Failure{with_hints(printable(why))};
    return Failure{fallback + " (--debug shows the library's messages)"};
}

// After a delete that gave 0: the library names a share that was not there (nothing was deleted).
void require_deleted() {
    const char *why = isoMount_last_error();
    static constexpr std::size_t kLen = sizeof(ISOMOUNT_SMB_NOT_UPDATED) - 1;
    if (why != nullptr && why[0] != '\0' && std::strncmp(why, ISOMOUNT_SMB_NOT_UPDATED, kLen) != 0)
        throw Failure{printable(why)};
}

// The library's edit of one share, released with isoMount_edit_free.
struct EditDeleter {
    void operator()(isoMountEdit *edit) const { isoMount_edit_free(edit); }
};
using Edit = std::unique_ptr<isoMountEdit, EditDeleter>;

// An edit of the record of `name` that the command's --volume names (the one record of the name
// without it).
Edit open_edit(const Invocation &inv, const std::string &name) {
    int volume = 0;
    if (auto v = inv.value("volume")) volume = volume_number(*v);
    Edit edit(isoMount_edit_open(name.c_str(), volume));
    if (!edit) throw library_failure("cannot start an edit of share " + quote_text(name));
    return edit;
}

// A text of the record that the edit last stored, deleted or read ("" when it holds none).
std::string edit_text(const Edit &edit, const char *field) {
    const char *text = isoMount_edit_text(edit.get(), field);
    return text != nullptr ? std::string(text) : std::string();
}

// The failure of an edit or delete that gave `result`: the library's reason, and for a name
// recorded on several volumes the option that picks one.
Failure edit_failure(int result, const std::string &fallback) {
    Failure f = library_failure(fallback);
    if (result == ISOMOUNT_EDIT_AMBIGUOUS) f.message += " (--volume N picks the record of volume N)";
    return f;
}

// Applies the edit under the library's lock; throws the failure worded from `fallback`.
void commit_edit(const Edit &edit, const std::string &name, const std::string &fallback) {
    const int result = isoMount_edit_commit(edit.get());
    if (result != 1) throw edit_failure(result, fallback);
    require_smb_updated(name);
}

void set_text(const Edit &edit, const char *field, const std::string &text) {
    if (isoMount_edit_set_text(edit.get(), field, text.c_str()) != 1)
        throw library_failure("cannot set " + std::string(field));
}

void set_number(const Edit &edit, const char *field, std::int32_t value) {
    if (isoMount_edit_set_number(edit.get(), field, value) != 1)
        throw library_failure("cannot set " + std::string(field));
}

// The settings options of modify, as an edit that sets only those given: what the administrator
// did not give is not sent, so a change another administrator makes meanwhile stays.
void edit_settings(const Edit &edit, const Invocation &inv) {
    if (auto v = inv.value("comment")) set_text(edit, "comment", checked_text("--comment", *v, ISOMOUNT_NAME_SIZE));
    if (auto v = inv.value("read-list"))
        set_text(edit, "read_list", checked_text("--read-list", *v, ISOMOUNT_LIST_SIZE));
    if (auto v = inv.value("invalid-users"))
        set_text(edit, "invalid_users", checked_text("--invalid-users", *v, ISOMOUNT_LIST_SIZE));
    if (auto v = inv.value("media-flag")) set_number(edit, "media_flag", parse_int32("--media-flag", *v));
    if (auto v = inv.value("remote")) set_number(edit, "remote_access", parse_switch("--remote", *v));
    if (auto v = inv.value("locked")) set_number(edit, "share_access_locked", parse_switch("--locked", *v));
    if (auto v = inv.value("target-path")) set_number(edit, "target_path", parse_switch("--target-path", *v));
    if (auto v = inv.value("available")) set_text(edit, "available", parse_switch("--available", *v) ? "yes" : "no");
}

// True when this process's working directory lies on the filesystem mounted on `dir`.
bool own_directory_inside(const std::string &dir) {
    struct stat here {}, there {};
    return ::stat(".", &here) == 0 && ::stat(dir.c_str(), &there) == 0 && here.st_dev == there.st_dev;
}

// Names every process that uses the share, and how to go on.
Failure busy_refusal(const std::string &name, const std::string &dir, const std::vector<ShareUser> &users) {
    std::string text = "share " + quote_text(name) + " is in use: deleting it would end " +
                       std::to_string(users.size()) +
                       (users.size() == 1 ? " process that uses " : " processes that use ") + quote_text(dir) + ":\n";
    for (const ShareUser &u : users)
        text += "  PID " + std::to_string(u.pid) + "  user " + printable(u.user) + "  " + u.command + "\n";
    text += "nothing was deleted; let them finish or end them, then delete again, or have them ended with: "
            "isoshare delete --force " + quote_text(name);
    return Failure{text};
}

// "; ended 2 of the 2 processes that used it": how many of the users found before a forced delete
// are gone after it.
std::string ended_text(const std::vector<ShareUser> &users) {
    std::size_t ended = 0;
    for (const ShareUser &u : users)
        if (!still_running(u)) ++ended;
    if (users.empty()) return "";
    return "; ended " + std::to_string(ended) + " of the " + std::to_string(users.size()) +
           (users.size() == 1 ? " process" : " processes") + " that used it";
}

}  // namespace

int volume_number(const std::string &text) {
    if (text.size() == 1 && text[0] >= '1' && text[0] < '1' + ISOMOUNT_VOLUME_COUNT) return text[0] - '0';
    if (text.empty() || text[0] != '/')
        throw UsageError{"--volume takes a volume number (1 to " + std::to_string(ISOMOUNT_VOLUME_COUNT) +
                         ") or a volume's path, not " + quote_text(text)};
    std::string path = text;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    for (int n = 1; n <= ISOMOUNT_VOLUME_COUNT; ++n) {
        char listed[32] = {};
        if (isVolumeExist(n, listed) == 1 && path == listed) return n;
    }
    throw Failure{"no volume of the volume table is at " + quote_text(text)};
}

int volume_holding(const std::string &image) {
    for (int n = 1; n <= ISOMOUNT_VOLUME_COUNT; ++n) {
        char listed[32] = {};
        if (isVolumeExist(n, listed) != 1) continue;
        const std::string volume = listed;
        if (image.size() > volume.size() && image.compare(0, volume.size(), volume) == 0 && image[volume.size()] == '/')
            return n;
    }
    return 0;
}

// Without a volume table no volume is known, and the library would say so once per volume.
void require_volume_table(int status) {
    struct stat st {};
    if (::stat("/etc/shared_name", &st) != 0)
        throw Failure{"no volume table exists (/etc/shared_name is missing), so there are no shares to list", status};
}

int cmd_list(const Invocation &inv) {
    require_volume_table();
    Shares shares = open_shares();
    if (inv.has("json"))
        print_share_list_json(shares.get(), volumes_json(listed_volumes()));
    else
        print_share_table(shares.get());
    return warn_hidden_volumes() ? kExitFailed : kExitOk;
}

namespace {

// The record the edit read, as the lean look shows a share; its texts point into the edit.
isoMountShareView view_of_edit(const Edit &edit) {
    isoMountShareView v {};
    const auto text = [&edit](const char *field) {
        const char *t = isoMount_edit_text(edit.get(), field);
        return t != nullptr ? t : "";
    };
    v.name = text("name");
    v.comment = text("comment");
    v.path = text("path");
    v.mount_path = text("mount_path");
    v.read_list = text("read_list");
    v.invalid_users = text("invalid_users");
    v.available = text("available");
    isoMount_edit_number(edit.get(), "media_flag", &v.media_flag);
    isoMount_edit_number(edit.get(), "remote_access", &v.remote_access);
    isoMount_edit_number(edit.get(), "share_access_locked", &v.share_access_locked);
    isoMount_edit_number(edit.get(), "target_path", &v.target_path);
    return v;
}

}  // namespace

int cmd_show(const Invocation &inv) {
    const std::string &name = inv.operands[0];
    // One volume's record of a name (a record that another volume's of the name hides, too).
    Edit edit;
    Shares shares;
    const isoMountShareView *n = nullptr;
    isoMountShareView chosen {};
    if (inv.has("volume")) {
        edit = open_edit(inv, name);
        const int found = isoMount_edit_read(edit.get());
        if (found != 1) throw edit_failure(found, "no share named " + quote_text(name));
        chosen = view_of_edit(edit);
        n = &chosen;
    } else {
        shares = open_shares();
        n = find_share(shares, name);
    }
    if (!n) {
        // The share may be one of those that an unreadable file or an away volume holds.
        warn_hidden_volumes();
        throw Failure{"no share named " + quote_text(name)};
    }
    if (inv.has("json"))
        print_json(share_json(*n));
    else
        print_share_details(*n);
    return warn_hidden_volumes() ? kExitFailed : kExitOk;
}

int cmd_add(const Invocation &inv) {
    const std::string &name = inv.operands[0];
    const std::string &image = inv.operands[1];
    auto node = new_node();
    put(node->name, "NAME", name);
    put(node->path, "IMAGE", image);
    apply_settings(*node, inv);
    require_known_groups(inv);
    warn_unknown_users(inv);
    if (isoMount__addShare(node.get()) != 1) throw library_failure("could not add share " + quote_text(name));
    require_smb_updated(name);
    out("added share %s: %s mounted on %s\n", quote_text(name).c_str(), quote_text(image).c_str(),
                quote_text(field_text(node->mount_path)).c_str());
    return kExitOk;
}

int cmd_modify(const Invocation &inv) {
    const std::string &name = inv.operands[0];
    Edit edit = open_edit(inv, name);
    edit_settings(edit, inv);  // a wrong option is a usage error before anything is asked
    require_known_groups(inv);
    warn_unknown_users(inv);
    commit_edit(edit, name, "could not modify share " + quote_text(name));
    out("modified share %s\n", quote_text(name).c_str());
    return kExitOk;
}

int cmd_public(const Invocation &inv) {
    const std::string &name = inv.operands[0];
    Edit edit = open_edit(inv, name);
    isoMount_edit_clear_lists(edit.get());
    commit_edit(edit, name, "could not make share " + quote_text(name) + " public");
    out("share %s is public: its read list and invalid-users list are empty\n", quote_text(name).c_str());
    return kExitOk;
}

int cmd_remote(const Invocation &inv) {
    const std::string &name = inv.operands[0];
    const bool on = parse_switch("remote access", inv.operands[1]);
    Edit edit = open_edit(inv, name);
    set_number(edit, "remote_access", on ? 1 : 0);
    commit_edit(edit, name, "could not switch remote access of share " + quote_text(name));
    out("remote access of share %s is %s\n", quote_text(name).c_str(), switch_word(on));
    return kExitOk;
}

int cmd_rename(const Invocation &inv) {
    const std::string &current = inv.operands[0];
    const std::string &new_name = checked_text("NEW", inv.operands[1], sizeof(isoMountNode::name));
    Edit edit = open_edit(inv, current);
    if (new_name == current) {
        // Nothing to rename: the library would store the record again and call that a rename.
        const int found = isoMount_edit_read(edit.get());
        if (found != 1) throw edit_failure(found, "no share named " + quote_text(current));
        throw Failure{"share " + quote_text(current) + " is named so already: nothing was renamed"};
    }
    set_text(edit, "name", new_name);
    commit_edit(edit, new_name, "could not rename share " + quote_text(current) + " to " + quote_text(new_name));
    // The name it got (merge mode numbers a taken one) and its directory, as stored.
    out("renamed share %s to %s (still mounted on %s)\n", quote_text(current).c_str(),
        quote_text(edit_text(edit, "name")).c_str(), quote_text(edit_text(edit, "mount_path")).c_str());
    return kExitOk;
}

namespace {

// Whether the check finds the record's directory serving another image than the record's (a
// record that names another share's directory). The library's delete then refuses and ends
// nobody, so the processes in that mount are not this share's users and are not named as such.
bool serves_another_image(const std::string &name, const std::string &image, const std::string &dir) {
    isoMountStatusReport *report = isoMount_status_check();
    if (report == nullptr) return false;
    bool other = false;
    for (int32_t i = 0; i < report->shares; ++i) {
        const isoMountStatusView &e = report->entry[i];
        if (name == e.name && image == e.path && dir == e.mount_path) other = e.state == ISOMOUNT_STATE_OTHER_IMAGE;
    }
    isoMount_status_free(report);
    return other;
}

}  // namespace

int cmd_delete(const Invocation &inv) {
    const std::string &name = inv.operands[0];
    const std::string fallback = "could not delete share " + quote_text(name);
    Edit edit = open_edit(inv, name);
    if (inv.has("keep-mount")) {
        const int result = isoMount_edit_delete(edit.get(), ISOMOUNT_EDIT_KEEP_MOUNT);
        if (result != ISOMOUNT_MOUNT_DONE) throw edit_failure(result, fallback);
        require_deleted();
        require_smb_updated(name);
        out("deleted the record of share %s; %s was left as it was\n", quote_text(name).c_str(),
            quote_text(edit_text(edit, "mount_path")).c_str());
        return kExitOk;
    }
    // The unmount ends every process that uses the share; that is done only when asked for. (While
    // the tool itself is inside the share, the library ends nobody and refuses: see below.) The
    // record is read for its directory only; the delete itself finds it again under the lock.
    std::string mount_dir;
    if (isoMount_edit_read(edit.get()) == 1) mount_dir = edit_text(edit, "mount_path");
    std::vector<ShareUser> users =
        mount_dir.empty() || own_directory_inside(mount_dir) ? std::vector<ShareUser>{} : share_users(mount_dir);
    if (!users.empty() && serves_another_image(name, edit_text(edit, "path"), mount_dir)) users.clear();
    if (!users.empty() && !inv.has("force")) throw busy_refusal(name, mount_dir, users);
    const int result = isoMount_edit_delete(edit.get(), 0);
    switch (result) {
    case ISOMOUNT_MOUNT_DONE:
        require_deleted();
        require_smb_updated(name);
        out("deleted share %s and unmounted %s%s\n", quote_text(name).c_str(),
            quote_text(edit_text(edit, "mount_path")).c_str(), ended_text(users).c_str());
        return kExitOk;
    case ISOMOUNT_UMOUNT_NOT_MOUNTED: {
        Failure f = library_failure(fallback);
        f.message += " ('isoshare delete --keep-mount' removes the record alone)";
        throw f;
    }
    case ISOMOUNT_MOUNT_BUSY: {
        // The library cannot tell that the process using the share is the one that asked. The
        // record stays, so its directory is read only now that the delete was refused.
        Failure f = library_failure(fallback);
        const std::string mount_dir = isoMount_edit_read(edit.get()) == 1 ? edit_text(edit, "mount_path") : "";
        if (!mount_dir.empty() && own_directory_inside(mount_dir))
            throw Failure{fallback + ": your own process is using the share (its working directory is inside it); "
                                     "the share stays registered"};
        throw f;
    }
    default: throw edit_failure(result, fallback);
    }
}

}  // namespace isoshare
