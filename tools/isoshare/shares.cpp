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

// The invalid-users list as the library keeps it starts with the "#nobody#" entry that every
// modify puts in front. Handing the stored list back unchanged would add one more such entry on
// every modify; the entry is taken off again, except where that would break up the deny-all
// marker "#nobody#,#@allaccount#", which must reach the library whole to be expanded.
std::string invalid_users_for_modify(const std::string &stored) {
    static const std::string kPrefix = ISOMOUNT_DENY_PREFIX;
    static const std::string kMarker = ISOMOUNT_DENY_PREFIX "#@allaccount#";
    if (stored == ISOMOUNT_DENY_ENTRY) return "";
    if (stored.rfind(kPrefix, 0) != 0) return stored;
    std::string rest = stored.substr(kPrefix.size());
    if (stored.find(kMarker) != std::string::npos && rest.find(kMarker) == std::string::npos) return stored;
    return rest;
}

// The settings options of add and modify, applied over what the record holds already.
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

// The mount directory of the share `name`, as the lean view shows it ("" when it shows none): the
// messages of rename and delete name it.
std::string mount_dir_of(const std::string &name) {
    Shares shares = open_shares();
    const isoMountShareView *n = find_share(shares, name);
    return n != nullptr ? std::string(n->mount_path) : std::string();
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

int cmd_show(const Invocation &inv) {
    const std::string &name = inv.operands[0];
    Shares shares = open_shares();
    const isoMountShareView *n = find_share(shares, name);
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
    auto node = new_node();
    apply_settings(*node, inv);  // a wrong option is a usage error before anything is loaded
    require_known_groups(inv);
    warn_unknown_users(inv);
    {
        // Options not given keep the share's current settings. Without such a share the library
        // is asked all the same, and says so.
        Shares shares = open_shares();
        *node = isoMountNode {};
        put(node->name, "NAME", name);
        if (const isoMountShareView *current = find_share(shares, name)) {
            put(node->comment, "comment", current->comment);
            put(node->path, "path", current->path);
            put(node->mount_path, "mount path", current->mount_path);
            put(node->read_list, "read list", current->read_list);
            put(node->available, "available", current->available);
            node->media_flag = current->media_flag;
            node->remote_access = current->remote_access;
            node->share_access_locked = current->share_access_locked;
            node->target_path = current->target_path;
            put(node->invalid_users, "invalid users", invalid_users_for_modify(current->invalid_users));
        }
    }
    apply_settings(*node, inv);
    if (isoMount__modShare(node.get()) != 1) throw library_failure("could not modify share " + quote_text(name));
    require_smb_updated(name);
    out("modified share %s\n", quote_text(name).c_str());
    return kExitOk;
}

int cmd_public(const Invocation &inv) {
    const std::string &name = inv.operands[0];
    if (isoMount__publicOn(name.c_str()) != 1)
        throw library_failure("could not make share " + quote_text(name) + " public");
    require_smb_updated(name);
    out("share %s is public: its read list and invalid-users list are empty\n", quote_text(name).c_str());
    return kExitOk;
}

int cmd_remote(const Invocation &inv) {
    const std::string &name = inv.operands[0];
    const bool on = parse_switch("remote access", inv.operands[1]);
    if (isoMount__remote(name.c_str(), on ? 1 : 0) != 1)
        throw library_failure("could not switch remote access of share " + quote_text(name));
    require_smb_updated(name);
    out("remote access of share %s is %s\n", quote_text(name).c_str(), switch_word(on));
    return kExitOk;
}

int cmd_rename(const Invocation &inv) {
    const std::string &current = inv.operands[0];
    const std::string &new_name = checked_text("NEW", inv.operands[1], sizeof(isoMountNode::name));
    if (new_name == current) {
        // Nothing to rename: the library would store the record again and call that a rename.
        Shares shares = open_shares();
        if (find_share(shares, current) == nullptr) throw Failure{"no share named " + quote_text(current)};
        throw Failure{"share " + quote_text(current) + " is named so already: nothing was renamed"};
    }
    const std::string mount_dir = mount_dir_of(current);
    if (isoMount_rename(current.c_str(), new_name.c_str()) != 1)
        throw library_failure("could not rename share " + quote_text(current) + " to " + quote_text(new_name));
    require_smb_updated(new_name);
    out("renamed share %s to %s (still mounted on %s)\n", quote_text(current).c_str(), quote_text(new_name).c_str(),
                quote_text(mount_dir).c_str());
    return kExitOk;
}

int cmd_delete(const Invocation &inv) {
    const std::string &name = inv.operands[0];
    const std::string mount_dir = mount_dir_of(name);
    const std::string fallback = "could not delete share " + quote_text(name);
    if (inv.has("keep-mount")) {
        if (isoMount__delShareList(name.c_str()) != ISOMOUNT_MOUNT_DONE) throw library_failure(fallback);
        require_deleted();
        require_smb_updated(name);
        out("deleted the record of share %s; %s was left as it was\n", quote_text(name).c_str(),
                    quote_text(mount_dir).c_str());
        return kExitOk;
    }
    // The unmount ends every process that uses the share; that is done only when asked for. (While
    // the tool itself is inside the share, the library ends nobody and refuses: see below.)
    const std::vector<ShareUser> users =
        !mount_dir.empty() && own_directory_inside(mount_dir) ? std::vector<ShareUser>{} : share_users(mount_dir);
    if (!users.empty() && !inv.has("force")) throw busy_refusal(name, mount_dir, users);
    switch (isoMount__delShare(name.c_str())) {
    case ISOMOUNT_MOUNT_DONE:
        require_deleted();
        require_smb_updated(name);
        out("deleted share %s and unmounted %s%s\n", quote_text(name).c_str(), quote_text(mount_dir).c_str(),
            ended_text(users).c_str());
        return kExitOk;
    case ISOMOUNT_UMOUNT_NOT_MOUNTED: {
        Failure f = library_failure(fallback);
        f.message += " ('isoshare delete --keep-mount' removes the record alone)";
        throw f;
    }
    case ISOMOUNT_MOUNT_BUSY:
        // The library cannot tell that the process using the share is the one that asked.
        if (!mount_dir.empty() && own_directory_inside(mount_dir))
            throw Failure{fallback + ": your own process is using the share (its working directory is inside it); "
                                     "the share stays registered"};
        throw library_failure(fallback);
    default: throw library_failure(fallback);
    }
}

}  // namespace isoshare
