// isoshare: manage the device's ISO shares from a shell.
//
//   isoshare [--debug] COMMAND [ARGS] [OPTIONS]
//
// Exit status: 0 done, 1 the operation failed (the reason is on standard error), 2 the command line
// is wrong (a one-line hint is on standard error); status and restore: 3 a share or volume is not in
// order, 4 the check could not run.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <getopt.h>
#include <unistd.h>

#include "isoshare.hpp"

#ifndef ISOSHARE_VERSION
// Carries one command line from the global options to the exit status. The table in commands()
// serves the help, the lookup and the dispatch: run() scans the options before the command name,
// finds its entry, has parse_invocation scan the rest and calls the entry's function. Errors
// travel as exceptions up to main(), which turns each kind into a message and a status. g_context
// gains the command's name as soon as that is known, so later messages and their hint point to the
// right help.
#define ISOSHARE_VERSION "unknown"
#endif

namespace isoshare {
namespace {

const std::vector<Option> kSettings = {
    {"comment", "TEXT", "comment of the share"},
    {"read-list", "LIST", "users and groups that may use it, e.g. '#alice#,#@staff#'"},
    {"invalid-users", "LIST", "users and groups that are refused"},
    {"media-flag", "N", "media flag (a whole number, stored as given)"},
    {"remote", "on|off", "remote access"},
    {"locked", "on|off", "share access locked"},
    {"target-path", "on|off", "target path switch"},
    {"available", "on|off", "availability (stored as yes or no)"},
};

const std::vector<Option> kJson = {{"json", nullptr, "print a JSON document instead"}};
// The commands that change take the operation lock; how long they wait for it is the admin's.
const std::vector<Option> kLockWait = {
    {"wait", "SECONDS", "wait at most SECONDS for another operation's lock (default 120)"},
    {"no-wait", nullptr, "fail at once when another operation holds the lock"},
};
const Option kQuiet = {"quiet", nullptr, "print nothing; only the exit status tells (3 not in order, 4 not checked)",
                       'q'};

// Which record of a name recorded on several volumes a command means.
const Option kVolume = {"volume", "N|PATH", "the record on volume N of the volume table (or at its path)"};

std::vector<Option> with_volume(std::vector<Option> options) {
    options.push_back(kVolume);
    return options;
}

}  // namespace

const std::vector<Command> &commands() {
    static std::vector<Command> table = {
        {"list", "", "List every ISO share of every volume.", kJson, cmd_list},
        {"show", "NAME", "Show every setting of one share.", with_volume(kJson), cmd_show},
        {"add", "NAME IMAGE", "Mount IMAGE on /mnt/isoMount/NAME and register it as a share.", kSettings, cmd_add, true},
        {"modify", "NAME", "Change the settings of a share; options not given keep their value.",
         with_volume(kSettings), cmd_modify, true},
        {"public", "NAME", "Open a share to everybody (empty both access lists).", {kVolume}, cmd_public, true},
        {"remote", "NAME on|off", "Switch remote access of a share.", {kVolume}, cmd_remote, true},
        {"rename", "OLD NEW", "Rename a share (its mount directory keeps the former name).", {kVolume}, cmd_rename,
         true},
        {"delete",
         "NAME",
         "Unmount a share, remove its mount directory and delete its record. A share that processes use "
         "is not deleted: they are named (--force ends them).",
         {{"keep-mount", nullptr, "delete the record only and leave the mount as it is"},
          {"force", nullptr, "end every process that uses the share (SIGKILL), then delete it"},
          kVolume},
         cmd_delete, true},
        {"user-rename",
         "USER1 USER2",
         "Hand the rename of a user account to the platform for every volume.",
         {{"notify", nullptr, "tell the file services afterwards"}},
         cmd_user_rename, true},
        {"status", "",
         "Check every share is mounted from its image, and list mounts no share names (exit 3 if not).",
         {kJson[0], kQuiet}, cmd_status, false, true},
        {"restore",
         "",
         "Mount again every share that is not mounted and whose image is readable (after a reboot or a crash).",
         {{"json", nullptr, "print a JSON document instead"},
          {"unmount-orphans", nullptr, "also unmount the mounts below /mnt/isoMount/ that no share names"},
          kQuiet},
         cmd_restore, true, true},
        {"merge", "", "Migrate the first volume still kept in the older configuration files.", {}, cmd_merge, true},
        {"probe", "", "Show the disk, volume and RAID layout with the volumes' share names.", kJson, cmd_probe},
        {"admin", "", "Print the name of the administrator account (user id 500).", {}, cmd_admin},
        {"copy", "SRC DST", "Copy one regular file to a file or into a directory.", {}, cmd_copy},
    };
    static const bool with_lock_options = [] {
        for (Command &c : table)
            if (c.needs_root) c.options.insert(c.options.end(), kLockWait.begin(), kLockWait.end());
        return true;
    }();
    (void)with_lock_options;
    return table;
}

namespace {

void print_main_help() {
    out("Usage: isoshare [--debug] COMMAND [ARGS] [OPTIONS]\n"
                "Manage the ISO shares of the device: disc images loop-mounted under /mnt/isoMount/.\n\n"
                "Commands:\n");
    for (const Command &c : commands()) {
        std::string left = std::string(c.name) + (*c.operands ? std::string(" ") + c.operands : "");
        out("  %-24s %s\n", left.c_str(), c.summary);
    }
    out("\nOptions:\n"
                "  %-24s %s\n  %-24s %s\n  %-24s %s\n"
                "\n'isoshare COMMAND --help' shows the options of a command.\n"
                "Exit status: 0 done, 1 the operation failed, 2 wrong command line;\n"
                "status and restore: 3 a share or volume is not in order, 4 the check could not run.\n",
                "--debug", "print the library's debug messages", "-h, --help", "show this help and exit",
                "-V, --version", "show the version and exit");
}

// Only the full name matches; commands cannot be shortened the way getopt_long lets long options
// be. Returns nullptr for an unknown name.
const Command *find_command(const std::string &name) {
    for (const Command &c : commands())
        if (name == c.name) return &c;
    return nullptr;
}

std::string g_context = "isoshare";  // "isoshare" or "isoshare COMMAND", for the messages

// Said once on standard error when an operation finds the lock held, so that a wait of minutes is
// not silence.
void say_waiting(int32_t holder_pid, const char *holder_command, int32_t wait_seconds, void *) {
    static bool said = false;
    if (said) return;
    said = true;
    std::string who = "another operation";
    if (holder_pid > 0) who = "process " + std::to_string(holder_pid);
    if (holder_pid > 0 && holder_command[0] != '\0') who += " (" + printable(holder_command) + ")";
    std::fflush(output());
    std::fprintf(stderr, "%s: waiting up to %d s for the operation lock, which %s holds ('--no-wait' does not wait)\n",
                 g_context.c_str(), wait_seconds, who.c_str());
}

// --wait SECONDS and --no-wait, for the library's operations that follow.
void apply_lock_wait(const Invocation &inv) {
    const auto wait = inv.value("wait");
    if (wait && inv.has("no-wait")) throw UsageError{"--wait and --no-wait exclude each other"};
    if (inv.has("no-wait")) isoMount_set_lock_wait(0);
    if (wait) {
        const int32_t seconds = parse_int32("--wait", *wait);
        if (seconds < 0) throw UsageError{"--wait needs a number of seconds, not " + quote_text(*wait)};
        isoMount_set_lock_wait(seconds);
    }
    isoMount_set_lock_wait_notice(say_waiting, nullptr);
}

int run(int argc, char **argv) {
    static const struct option longopts[] = {{"debug", no_argument, nullptr, 'd'},
                                             {"help", no_argument, nullptr, 'h'},
                                             {"version", no_argument, nullptr, 'V'},
                                             {nullptr, 0, nullptr, 0}};
    opterr = 0;
    // "+": stop at the command; its own options are parsed by a second scan.
    for (;;) {
        int c = getopt_long(argc, argv, "+:hV", longopts, nullptr);
        if (c == -1) break;
        switch (c) {
        case 'd':
            isoMount_dbg_flag = 1;
            break;
        case 'h':
            print_main_help();
            return kExitOk;
        case 'V':
            out("isoshare %s\n", ISOSHARE_VERSION);
            return kExitOk;
        default:
            throw UsageError{bad_option_message(argv)};
        }
    }
    if (optind >= argc) throw UsageError{"missing COMMAND"};
    const Command *command = find_command(argv[optind]);
    if (!command) throw UsageError{"unknown command " + quote_text(argv[optind])};
    g_context = std::string("isoshare ") + command->name;
    auto inv = parse_invocation(*command, argc - optind, argv + optind);
    if (!inv) return kExitOk;  // --help
    apply_lock_wait(*inv);
    if (inv->has("quiet")) silence_output();
    if (command->needs_root && ::geteuid() != 0)
        throw Failure{"must be run as root", command->checks ? kExitCannotCheck : kExitFailed};
    return command->run(*inv);
}

}  // namespace
}  // namespace isoshare

int main(int argc, char **argv) {
    using namespace isoshare;
    open_output();
    int status;
    try {
        status = run(argc, argv);
    } catch (const UsageError &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s (try '%s --help')\n", g_context.c_str(), e.message.c_str(), g_context.c_str());
        return kExitUsage;
    } catch (const Failure &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", g_context.c_str(), e.message.c_str());
        status = e.status;
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: internal error: %s\n", g_context.c_str(), e.what());
        status = kExitFailed;
    }
    // A full disk or a closed pipe must not pass for success.
    if (!close_output()) {
        std::fprintf(stderr, "%s: write error: %s\n", g_context.c_str(), std::strerror(errno));
        return kExitFailed;
    }
    return status;
}
