// isoshare: manage the device's ISO shares from a shell.
//
//   isoshare [--debug] COMMAND [ARGS] [OPTIONS]
//
// Exit status: 0 done, 1 the operation failed (the reason is on standard error), 2 the command line
// is wrong (a one-line hint is on standard error).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <getopt.h>
#include <unistd.h>

#include "isoshare.hpp"

#ifndef ISOSHARE_VERSION
#define ISOSHARE_VERSION "unknown"
#endif

namespace isoshare {
namespace {

const std::vector<Option> kSettings = {
    {"comment", "TEXT", "comment of the share"},
    {"read-list", "LIST", "users and groups that may use it, e.g. '#alice#,#@staff#'"},
    {"invalid-users", "LIST", "users and groups that are refused"},
    {"media-flag", "N", "media flag (a whole number, stored as given)"},
    {"remote", "0|1", "remote access"},
    {"locked", "0|1", "share access locked"},
    {"target-path", "0|1", "target path switch"},
    {"available", "yes|no", "availability"},
};

const std::vector<Option> kJson = {{"json", nullptr, "print a JSON document instead"}};

// Which record of a name recorded on several volumes a command means.
const Option kVolume = {"volume", "N|PATH", "the record on volume N of the volume table (or at its path)"};

std::vector<Option> with_volume(std::vector<Option> options) {
    options.push_back(kVolume);
    return options;
}

}  // namespace

const std::vector<Command> &commands() {
    static const std::vector<Command> table = {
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
         "Unmount a share, remove its mount directory and delete its record.",
         {{"keep-mount", nullptr, "delete the record only and leave the mount as it is"}, kVolume},
         cmd_delete, true},
        {"user-rename",
         "USER1 USER2",
         "Hand the rename of a user account to the platform for every volume.",
         {{"notify", nullptr, "tell the file services afterwards"}},
         cmd_user_rename, true},
        {"status", "",
         "Check every share is mounted from its image, and list mounts no share names (exit 1 if not).",
         kJson, cmd_status},
        {"restore",
         "",
         "Mount again every share that is not mounted and whose image is readable (after a reboot or a crash).",
         {{"json", nullptr, "print a JSON document instead"},
          {"unmount-orphans", nullptr, "also unmount the mounts below /mnt/isoMount/ that no share names"}},
         cmd_restore, true},
        {"merge", "", "Migrate the first volume still kept in the older configuration files.", {}, cmd_merge, true},
        {"probe", "", "Show the disk, volume and RAID layout with the volumes' share names.", kJson, cmd_probe},
        {"admin", "", "Print the name of the administrator account (user id 500).", {}, cmd_admin},
        {"copy", "SRC DST", "Copy one regular file to a file or into a directory.", {}, cmd_copy},
    };
    return table;
}

namespace {

void print_main_help() {
    std::printf("Usage: isoshare [--debug] COMMAND [ARGS] [OPTIONS]\n"
                "Manage the ISO shares of the device: disc images loop-mounted under /mnt/isoMount/.\n\n"
                "Commands:\n");
    for (const Command &c : commands()) {
        std::string left = std::string(c.name) + (*c.operands ? std::string(" ") + c.operands : "");
        std::printf("  %-24s %s\n", left.c_str(), c.summary);
    }
    std::printf("\nOptions:\n"
                "  %-24s %s\n  %-24s %s\n  %-24s %s\n"
                "\n'isoshare COMMAND --help' shows the options of a command.\n"
                "Exit status: 0 done, 1 the operation failed, 2 wrong command line.\n",
                "--debug", "print the library's debug messages", "-h, --help", "show this help and exit",
                "-V, --version", "show the version and exit");
}

const Command *find_command(const std::string &name) {
    for (const Command &c : commands())
        if (name == c.name) return &c;
    return nullptr;
}

std::string g_context = "isoshare";  // "isoshare" or "isoshare COMMAND", for the messages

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
            std::printf("isoshare %s\n", ISOSHARE_VERSION);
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
    if (command->needs_root && ::geteuid() != 0) throw Failure{"must be run as root"};
    return command->run(*inv);
}

}  // namespace
}  // namespace isoshare

int main(int argc, char **argv) {
    using namespace isoshare;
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
        status = kExitFailed;
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: internal error: %s\n", g_context.c_str(), e.what());
        status = kExitFailed;
    }
    // A full disk or a closed pipe must not pass for success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: write error: %s\n", g_context.c_str(), std::strerror(errno));
        return kExitFailed;
    }
    return status;
}
