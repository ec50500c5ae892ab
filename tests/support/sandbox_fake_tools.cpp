// Fake command-line tools on a per-test PATH directory, and the platform's service-command
// stand-ins with their log.
#include <cstdlib>
#include <sstream>
#include <unistd.h>

#include "sandbox.hpp"
#include "sandbox_internal.hpp"

namespace sandbox {
using detail::mkdirs;
using detail::slurp;

// The log sits beside the tool directory, not in it, and is not emptied here: calls logged by an
// earlier FakeTools stay until clear_log() or reset().
FakeTools::FakeTools() : dir_("/tmp/fake-bin"), log_("/tmp/fake-bin.log") {
    require();
    mkdirs(dir_);
    const char *p = std::getenv("PATH");
    // The former PATH is kept behind the fake directory, because the fake scripts themselves need
    // the real basename, od and tr.
    old_path_ = p ? p : detail::start_state().path;
    ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
}

// Puts back the value saved at construction, so PATH changes made during the object's life are
// lost and nested objects must end in reverse order.
FakeTools::~FakeTools() { ::setenv("PATH", old_path_.c_str(), 1); }

// The "x" keeps an empty argument visible: a call of mount with "-t" and "" is logged as "mount
// x2d74 x". od needs -v, or it would shorten repeated lines to "*".
static std::string log_prelude(const std::string &log) {
    // One line per call: the tool's name, then each argument as " x" + its bytes in hex.
    return "#!/bin/sh\n{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf ' x';"
           " printf '%s' \"$a\" | od -An -v -tx1 | tr -d ' \\n'; done; printf '\\n'; } >> '" +
           log + "'\n";
}

// The output goes through a file of its own, so quotes, "$" and newlines in it never meet the
// shell.
void FakeTools::add(const std::string &name, const std::string &output, int status) {
    write_file(dir_ + "/" + name + ".out", output);
    write_file(dir_ + "/" + name,
               log_prelude(log_) + "cat '" + dir_ + "/" + name + ".out'\nexit " + std::to_string(status) + "\n",
               0755);
}

// Logging comes first, so a call is recorded even when the body fails. Without an exit in the
// body, its last command gives the status.
void FakeTools::add_script(const std::string &name, const std::string &body) {
    write_file(dir_ + "/" + name, log_prelude(log_) + body + "\n", 0755);
}

// Reverses the encoding of log_prelude(); a missing log gives an empty list.
std::vector<std::vector<std::string>> FakeTools::calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(slurp(log_));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> call;
        size_t pos = line.find(' ');
        call.push_back(line.substr(0, pos));
        while (pos != std::string::npos) {
            size_t next = line.find(' ', pos + 1);
            std::string field = line.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
            std::string arg;
            // Starts behind the "x" and takes two digits at a time: "x2d74" gives 2d and 74, so
            // "-t", and a lone "x" gives an empty argument.
            for (size_t i = 1; i + 1 < field.size(); i += 2)
                arg += static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16));
            call.push_back(arg);
            pos = next;
        }
        out.push_back(call);
    }
    return out;
}

std::vector<std::vector<std::string>> FakeTools::calls(const std::string &name) const {
    std::vector<std::vector<std::string>> out;
    for (auto &c : calls())
        if (c[0] == name) out.emplace_back(c.begin() + 1, c.end());
    return out;
}

std::vector<std::string> FakeTools::names() const {
    std::vector<std::string> out;
    for (auto &c : calls()) out.push_back(c[0]);
    return out;
}

void FakeTools::clear_log() { ::unlink(log_.c_str()); }

// Nothing here restores PATH; reset() does. Whichever of this and a FakeTools object comes later
// is found first on PATH.
void use_platform_commands() {
    require();
    const char *p = std::getenv("PATH");
    std::string path = std::string(ISOMOUNT_SOURCE_DIR) + "/platform-standin/bin:" + (p ? p : detail::start_state().path);
#ifdef ISOSHARE_DIR
    // "iso_mount -o" runs "isoshare restore". In a cross build this directory holds a wrapper that
    // starts the tool through the emulator (tests/CMakeLists.txt).
    path = std::string(ISOSHARE_DIR) + ":" + path;
#endif
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("ISOPLATFORM_LOG", "/tmp/isoplatform-commands.log", 1);
}

std::vector<std::string> service_log() {
    std::vector<std::string> v;
    std::istringstream in(slurp("/tmp/isoplatform-commands.log"));
    std::string line;
    while (std::getline(in, line)) v.push_back(line);
    return v;
}

}  // namespace sandbox
