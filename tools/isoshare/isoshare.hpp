// isoshare: the command-line front end of libisomount. Everything here is built on the public
// header alone, as any other program of the device would use the library.
//
// Shared pieces of the tool: the command table, the parsed invocation, the two error kinds that
// decide the exit status (usage error 2, failed operation 1, or the status a check gives), and the
// renderers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "isomount.h"

namespace isoshare {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// The commands that check the shares (status, restore) tell a script what they found apart from
// whether they could look at all, as an init system's status does: 3 when a share or volume is not
// in order, 4 when the check could not run (no volume table, the operation lock not had, the mount
// table unreadable).
inline constexpr int kExitNotInOrder = 3;
inline constexpr int kExitCannotCheck = 4;

// The directory under which every share is mounted (the library owns it); status names it for a
// record whose mount path lies elsewhere.
inline constexpr const char *kIsoMountDir = "/mnt/isoMount/";

// A wrong command line: the message names what is wrong; main adds the hint and exits 2.
struct UsageError {
    std::string message;
};
// An operation that did not do what was asked: main prints the message and exits with `status`.
struct Failure {
    std::string message;
    int status = kExitFailed;
};

struct Option {
    const char *name;
    const char *metavar;  // nullptr: a switch without a value
    const char *help;
    char short_name = 0;  // e.g. 'q' for -q; 0: the long name only
};

struct Invocation;

struct Command {
    const char *name;
    const char *operands;  // e.g. "NAME IMAGE"; each word is one required operand
    const char *summary;
    std::vector<Option> options;
    int (*run)(const Invocation &);
    // Changes shares, mounts or stored configuration: only root may, and a user is told so plainly
    // instead of hearing about the lock the library could not take.
    bool needs_root = false;
    // Checks the shares (status, restore): a check that cannot run exits kExitCannotCheck.
    bool checks = false;
};

struct Invocation {
    const Command *command = nullptr;
    std::map<std::string, std::string> options;  // long name -> value ("" for a switch)
    std::vector<std::string> operands;

    bool has(const std::string &name) const { return options.count(name) != 0; }
    std::optional<std::string> value(const std::string &name) const;
};

// All subcommands, in the order the help lists them.
const std::vector<Command> &commands();

// Parses the subcommand's own arguments (argv[0] is the subcommand's name). Throws UsageError.
// Returns nothing when --help was asked for (the help has been printed then).
std::optional<Invocation> parse_invocation(const Command &command, int argc, char **argv);
void print_command_help(const Command &command);
// The usage message for the option getopt_long has just refused.
std::string bad_option_message(char **argv);

// Value checks shared by the subcommands; each throws UsageError naming the option.
std::string checked_text(const std::string &what, const std::string &text, std::size_t field_size);
int32_t parse_int32(const std::string &what, const std::string &text);
// A switch: on|off, yes|no or 1|0, whichever the admin types; the tool prints it as on or off.
bool parse_switch(const std::string &what, const std::string &text);
const char *switch_word(bool on);

// The tool's standard output. The library prints on its caller's standard output (the volume
// table it cannot read, its debug lines with --debug), and so do the commands it runs. The tool
// points descriptor 1 at standard error for its whole run and writes its own lines and documents
// to the descriptor that standard output was, so that what a script reads there is the tool's
// alone (output.cpp).
void open_output();
// -q: nothing is printed at all, on either stream; only the exit status tells.
void silence_output();
std::FILE *output();
void out(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Flushes the tool's output: false when it could not be written (a full disk, a closed pipe).
bool close_output();

// The library's read-only look at the shares, released with isoMount_shares_close.
struct SharesDeleter {
    void operator()(isoMountShares *shares) const { isoMount_shares_close(shares); }
};
using Shares = std::unique_ptr<isoMountShares, SharesDeleter>;
Shares open_shares();  // throws Failure when the library cannot load the shares
// After a share operation that worked: throws Failure ("share 'NAME': stored, but the SMB service
// could not be updated: ...") when its change was stored but "cifsconf" failed, since the SMB
// service may still serve the share as it was (with the lists it had).
void require_smb_updated(const std::string &name);
// Throws Failure (one line, exit `status`) when "/etc/shared_name" is missing: no volume, so no
// share, is known.
void require_volume_table(int status = kExitFailed);

// The library's or the mount tool's words with what they leave out (hints.cpp): after "wrong fs
// type" that the image is no disc image, after an image on no volume which volumes there are.
std::string with_hints(const std::string &words);
std::string volume_list();  // "the volumes are '/mnt/HD/HD_a2', ..."

// Renderers (render.cpp).
std::string field_text(const char *field, std::size_t size);
template <std::size_t N>
std::string field_text(const char (&field)[N]) {
    return field_text(field, N);
}
std::string printable(const std::string &text);  // control bytes as \n, \t, \xHH; a backslash doubled
std::string quote_text(const std::string &text);     // 'text', printable
nlohmann::json share_json(const isoMountShareView &share);
nlohmann::json probe_json(const hd_raid_info &info);
void print_share_table(isoMountShares *shares);  // from the handle's position on
// The tool's table: the header row first, each column as wide as its widest cell plus two
// blanks, no blanks at the end of a line.
void print_table(const std::vector<std::vector<std::string>> &rows);
void print_share_details(const isoMountShareView &share);
void print_probe(const hd_raid_info &info);
void print_json(const nlohmann::json &doc);
// {"count": N, "shares": [...], "volumes": [...]} from the handle's position on, as print_json lays
// it out, written share by share: a document of every share would cost more memory than the shares
// themselves.
void print_share_list_json(isoMountShares *shares, const nlohmann::json &volumes);
// Documents written as they go: one item of an array that stands one level into a document (after
// `*separator`, which starts as "\n" and becomes ",\n"), and the array's end once its items are
// written, both as print_json lays them out.
void print_array_item(const nlohmann::json &item, const char **separator);
void print_array_end(const char *separator);
// `,\n  "volumes": [...]`: the volumes of a document, as the last member before its end.
void print_volumes_json(const nlohmann::json &volumes);

// The volumes of the volume table (volumes.cpp): each listed one, how many are not served, each
// as a document, and one line on standard output for each that is not served.
const char *volume_state_word(int32_t state);
std::vector<isoMountVolumeInfo> listed_volumes();
int volume_problems(const std::vector<isoMountVolumeInfo> &volumes);
nlohmann::json volumes_json(const std::vector<isoMountVolumeInfo> &volumes);
void print_volume_problems(const std::vector<isoMountVolumeInfo> &volumes);
// The volume that --volume names: a number 1 to 4, or the path of a volume of the volume table
// (throws UsageError for neither, Failure for a path no listed volume has).
int volume_number(const std::string &text);
// The number of the listed volume that the image path lies on; 0 for none.
int volume_holding(const std::string &image);
// Warns on standard error about every volume of the volume table that is not served (away,
// untrusted or a duplicate: its shares are not loaded); true when one is.
bool warn_away_volumes();
// The same for volumes read already (a document's own).
bool warn_away_volumes(const std::vector<isoMountVolumeInfo> &volumes);

// A process that uses a mounted share (users.cpp).
struct ShareUser {
    int pid = 0;
    std::string user;     // its owner's name (or uid)
    std::string command;  // its command line, printable
    unsigned long long start = 0;  // when it started, to tell it from a later process of the same pid
};
// Every running process but this one with its working or root directory, its program, an open or
// a mapped file on the file system mounted on `dir`; none when nothing is mounted there.
std::vector<ShareUser> share_users(const std::string &dir);
bool still_running(const ShareUser &user);

// Subcommands (shares.cpp, device.cpp).
int cmd_list(const Invocation &inv);
int cmd_show(const Invocation &inv);
int cmd_add(const Invocation &inv);
int cmd_modify(const Invocation &inv);
int cmd_public(const Invocation &inv);
int cmd_remote(const Invocation &inv);
int cmd_rename(const Invocation &inv);
int cmd_delete(const Invocation &inv);
int cmd_user_rename(const Invocation &inv);
int cmd_merge(const Invocation &inv);
int cmd_status(const Invocation &inv);   // status.cpp
int cmd_restore(const Invocation &inv);
int cmd_probe(const Invocation &inv);
int cmd_admin(const Invocation &inv);
int cmd_copy(const Invocation &inv);

}  // namespace isoshare
