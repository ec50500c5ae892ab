// isoshare: the command-line front end of libisomount. Everything here is built on the public
// header alone, as any other program of the device would use the library.
//
// Shared pieces of the tool: the command table, the parsed invocation, the two error kinds that
// decide the exit status (usage error 2, failed operation 1), and the renderers.
#pragma once

#include <cstdint>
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

// The directory under which every share is mounted (the library owns it); status names it for a
// record whose mount path lies elsewhere.
inline constexpr const char *kIsoMountDir = "/mnt/isoMount/";

// A wrong command line: the message names what is wrong; main adds the hint and exits 2.
struct UsageError {
    std::string message;
};
// An operation that did not do what was asked: main prints the message and exits 1.
struct Failure {
    std::string message;
};

struct Option {
    const char *name;
    const char *metavar;  // nullptr: a switch without a value
    const char *help;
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
int32_t parse_switch(const std::string &what, const std::string &text);  // "0" or "1"

// Library output (debug lines and the messages it always prints) goes to standard output. While a
// JSON document is being produced, this points standard output at standard error so that the
// document stays the only thing a script reads.
class LibraryOutputToStderr {
  public:
    explicit LibraryOutputToStderr(bool active);
    ~LibraryOutputToStderr();
    LibraryOutputToStderr(const LibraryOutputToStderr &) = delete;
    LibraryOutputToStderr &operator=(const LibraryOutputToStderr &) = delete;

  private:
    int saved_ = -1;
};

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
// Throws Failure (one line) when "/etc/shared_name" is missing: no volume, so no share, is known.
void require_volume_table();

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
void print_share_details(const isoMountShareView &share);
void print_probe(const hd_raid_info &info);
void print_json(const nlohmann::json &doc);
// {"count": N, "shares": [...]} from the handle's position on, as print_json lays it out, written
// share by share: a document of every share would cost more memory than the shares themselves.
void print_share_list_json(isoMountShares *shares);
// Documents written as they go: one item of an array that stands one level into a document (after
// `*separator`, which starts as "\n" and becomes ",\n"), and the array's end once its items are
// written, both as print_json lays them out.
void print_array_item(const nlohmann::json &item, const char **separator);
void print_array_end(const char *separator);

// Warns on standard error about every volume of the volume table that is away (its shares are
// not loaded); true when one is (shares.cpp).
bool warn_away_volumes();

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
