// The one place that calls the platform's hidden-data library and configuration database and
// names its service commands.
#include "platform/platform.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "common/last_error.hpp"
#include "common/paths.hpp"
#include "isomount.h"
#include "common/text.hpp"
#include "isoplatform.h"
#include "platform/services.hpp"

// The directory the build put the platform's service commands in ("" when they are on PATH, as on
// the device). See command_program().
#ifndef ISOMOUNT_PLATFORM_COMMAND_DIR
#define ISOMOUNT_PLATFORM_COMMAND_DIR ""
#endif

namespace isomount::platform {

std::string command_program(const char *name, const char *dir) {
    // A package build keeps its service commands out of PATH, so that a device's own commands of
    // these names are never shadowed; a daemon that loads the library must still reach them with
    // whatever PATH it was started with. Where the directory lacks a command (the library of a
    // package build on a device whose platform ships its own), the name is looked up on PATH.
    if (dir == nullptr || dir[0] == '\0') return name;
    std::string path = dir;
    if (path.back() != '/') path += '/';
    path += name;
    return ::access(path.c_str(), X_OK) == 0 ? path : std::string(name);
}

namespace {

// The service command `name` with its arguments, named as command_program() finds it.
int run_service(const char *name, std::initializer_list<const char *> args = {}) noexcept {
    try {
        Argv argv{command_program(name, ISOMOUNT_PLATFORM_COMMAND_DIR)};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

}  // namespace

CPtr<char> data_location(const char *file_name, const char *volume_path) noexcept {
    return CPtr<char>(getDataLocationByVolume(file_name, volume_path));
}

CPtr<char> hidden_dirs(const char *volume_path) noexcept { return CPtr<char>(getHiddenPathByVolume(volume_path)); }

bool save_to_hidden(const char *file_path, const char *volume_mount_point) noexcept {
    // The library need not set errno when it fails: a value left from earlier would be mistaken
    // for its reason.
    errno = 0;
    return saveDataToHiddenByVolume(file_path, volume_mount_point) == 0;
}

bool apply_user_rename(const char *user_a, const char *user_b, const char *volume_mount_point,
                       int ads_enable) noexcept {
    return checkDataToHiddenByVolume(user_a, user_b, volume_mount_point, ads_enable) == 0;
}

int ads_enable() noexcept { return xml_get_int(paths::kAdsEnableKey); }

int command_time_limit_s() noexcept {
    const int set = xml_get_int(paths::kCommandTimeLimitKey);
    return set > 0 ? set : kDefaultCommandTimeLimitS;
}

int notify_smb() noexcept { return run_service("cifsconf"); }

int publish_smb() noexcept {
    errno = 0;
    const unsigned long stopped = commands_stopped();
    const int status = notify_smb();
    if (status == 0) return 0;
    if (commands_stopped() != stopped) {
        set_last_error(ISOMOUNT_SMB_NOT_UPDATED "%s", last_stopped_command());
        return status;
    }
    // The change is stored; what failed is only that the SMB service shows it. A caller that
    // looks at the result alone would take the share as published with its new lists.
    if (status == -1)
        set_last_error(ISOMOUNT_SMB_NOT_UPDATED "cifsconf could not be started: %s",
                       std::strerror(errno != 0 ? errno : ECHILD));
    else if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        set_last_error(ISOMOUNT_SMB_NOT_UPDATED "cifsconf was not found or could not be run");
    else if (WIFEXITED(status))
        set_last_error(ISOMOUNT_SMB_NOT_UPDATED "cifsconf ended with status %d (its reason is on standard error)",
                       WEXITSTATUS(status));
    else
        set_last_error(ISOMOUNT_SMB_NOT_UPDATED "cifsconf was ended by signal %d", WTERMSIG(status));
    return status;
}

int notify_afp() noexcept { return run_service("atalkconf"); }

int restore_mounts() noexcept { return run_service("iso_mount", {"-o"}); }

int report_share_count(int count, Launch how) noexcept {
    if (how == Launch::shell) {
        // The build checks that the command directory holds no character the shell would read.
        std::string program;
        try {
            program = command_program("usagestat", ISOMOUNT_PLATFORM_COMMAND_DIR);
        } catch (...) {
            errno = ENOMEM;
            return -1;
        }
        char line[PATH_MAX + 64];  // the program, and room for the longest int
        if (!format_text(line, sizeof line, "%s --iso-share-num %d", program.c_str(), count)) return -1;
        return run_shell_command(line);
    }
    try {
        const std::string number = std::to_string(count);
        return run_service("usagestat", {"--iso-share-num", number.c_str()});
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

int media_rescan() noexcept { return run_service("mediactl", {"-c"}); }

int flush_disks() noexcept { return run_program({"sync"}); }

}  // namespace isomount::platform
