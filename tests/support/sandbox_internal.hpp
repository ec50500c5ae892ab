// What the sandbox's pieces share: the failure exit, small file helpers, the mount table, and
// the state the program started with (read once, on entry).
#pragma once

#include <string>
#include <vector>

namespace sandbox::detail {

// Ends the program (status 97) with what failed and errno's text.
[[noreturn]] void die(const std::string &what);
// A whole file; "" when it is missing.
std::string slurp(const std::string &path);
// Replaces a file with `content` (never through a link); dies when it cannot.
void spit(const std::string &path, const std::string &content, unsigned mode);
// mkdir -p; dies when it cannot.
void mkdirs(const std::string &path);
// One word for the shell, whatever it holds.
std::string shell_quote(const std::string &s);
// Mount points of this namespace, in /proc/self/mountinfo's order (decoded).
std::vector<std::string> mount_points();

// What the program started with, before any fixture changed it: /etc/passwd, /etc/group, PATH.
struct StartState {
    std::string passwd, group, path;
};
const StartState &start_state();

}  // namespace sandbox::detail
