// The subcommands beside the share operations: user rename, migration of older configuration
// files, the storage probe, the administrator account and the file copy.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "isoshare.hpp"

namespace isoshare {

int cmd_user_rename(const Invocation &inv) {
    const std::string &user1 = inv.operands[0];
    const std::string &user2 = inv.operands[1];
    bool notify = inv.has("notify");
    // The library hands both names to the platform for every volume; it fails only when the
    // operation lock cannot be had.
    if (isoMount_user_rename(user1.c_str(), user2.c_str(), notify ? 1 : 0) != 1)
        throw Failure{std::string("the user rename was not handed on: ") + isoMount_last_error()};
    if (notify) require_smb_updated("");
    out("handed the user rename %s %s to the platform for every volume%s\n", quote_text(user1).c_str(),
                quote_text(user2).c_str(), notify ? "; the file services were told" : "");
    return kExitOk;
}

int cmd_merge(const Invocation &) {
    // 0: merged (and the last service command succeeded) or nothing needed merging; otherwise the
    // last command's status, or ISOMOUNT_MERGE_FAILED.
    int rc = merge_ads_local_iso_xml();
    if (rc == ISOMOUNT_MERGE_FAILED && isoMount_last_error()[0] != '\0')
        throw Failure{std::string("merging the older configuration files failed: ") + isoMount_last_error()};
    if (rc == ISOMOUNT_MERGE_FAILED) throw Failure{"merging the older configuration files failed (out of memory or the service "
                                "commands could not be run)"};
    require_smb_updated("");
    if (rc != 0)
        throw Failure{"the merged configuration was stored, but atalkconf ended with status " + std::to_string(rc)};
    out("merge done\n");
    return kExitOk;
}

int cmd_probe(const Invocation &inv) {
    bool json = inv.has("json");
    auto info = std::make_unique<hd_raid_info>();
    // The probe clears the whole record, share names included, so the names come second.
    get_hd_raid_info(info.get());
    get_HD_share_name(info.get());
    if (json)
        print_json(probe_json(*info));
    else
        print_probe(*info);
    return kExitOk;
}

int cmd_admin(const Invocation &) {
    const char *name = get_admin();
    if (!name || !*name) throw Failure{"no account with user id 500 was found"};
    out("%s\n", printable(name).c_str());
    return kExitOk;
}

namespace {

// The copy prints its own "CP: ..." words (on standard error, where the tool sends the library's
// output), which name the step that failed but not why; the cause is told here: a source it
// refuses before it starts, a destination whose directory is not there, or the error itself.
std::string explain_copy_failure(const std::string &src, const std::string &dst, int err) {
    struct stat st {};
    if (src.empty()) return "the source path is empty";
    if (::lstat(src.c_str(), &st) != 0) return quote_text(src) + ": " + std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return quote_text(src) + " is a directory (only files are copied)";
    if (S_ISLNK(st.st_mode)) return quote_text(src) + " is a symbolic link (only files are copied)";
    // A destination that is no directory is a file in the directory its path names.
    if (!dst.empty() && (::stat(dst.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        std::string dir = dst.substr(0, dst.find_last_not_of('/') + 1);
        const std::size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        if (::stat(dir.c_str(), &st) != 0) return quote_text(dir) + ": " + std::strerror(errno);
        if (!S_ISDIR(st.st_mode)) return quote_text(dir) + " is not a directory";
    }
    if (err != 0) return std::strerror(err);
    return "see the copy's message above";
}

}  // namespace

int cmd_copy(const Invocation &inv) {
    const std::string &src = inv.operands[0];
    const std::string &dst = inv.operands[1];
    errno = 0;
    if (cp(src.c_str(), dst.c_str()) != 0) {
        const int err = errno;
        throw Failure{"could not copy " + quote_text(src) + " to " + quote_text(dst) + ": " +
                      explain_copy_failure(src, dst, err)};
    }
    out("copied %s to %s\n", quote_text(src).c_str(), quote_text(dst).c_str());
    return kExitOk;
}

}  // namespace isoshare
