// The processes that use a mounted share: what the unmount's "fuser -vmk" would end, found the
// way it finds them (a working or root directory, a program, an open or a mapped file on the
// share's file system), so that delete can name them before anything is ended.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "isoshare.hpp"

namespace isoshare {
namespace {

std::string read_small(const std::string &path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

bool on_device(const std::string &path, dev_t dev) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev;
}

// A line of /proc/PID/maps names its file's device as "MAJ:MIN" in hex, the fourth field.
bool maps_device(const std::string &maps, dev_t dev) {
    std::size_t at = 0;
    while (at < maps.size()) {
        std::size_t end = maps.find('\n', at);
        if (end == std::string::npos) end = maps.size();
        unsigned maj = 0, min = 0;
        unsigned long long inode = 0;
        if (std::sscanf(maps.c_str() + at, "%*s %*s %*s %x:%x %llu", &maj, &min, &inode) == 3 && inode != 0 &&
            maj == major(dev) && min == minor(dev))
            return true;
        at = end + 1;
    }
    return false;
}

bool uses(const std::string &proc, dev_t dev) {
    for (const char *link : {"/cwd", "/root", "/exe"})
        if (on_device(proc + link, dev)) return true;
    const std::string fds = proc + "/fd";
    if (DIR *d = ::opendir(fds.c_str())) {
        bool found = false;
        while (struct dirent *e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (on_device(fds + "/" + e->d_name, dev)) {
                found = true;
                break;
            }
        }
        ::closedir(d);
        if (found) return true;
    }
    return maps_device(read_small(proc + "/maps"), dev);
}

std::string user_of(uid_t uid) {
    std::vector<char> buf(16384);
    struct passwd pw {}, *result = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr) return pw.pw_name;
    return std::to_string(uid);
}

// The process's start time (field 22 of /proc/PID/stat), and whether it is still running (not a
// zombie): a pid may be taken again by another process once the first one has ended.
bool start_time(pid_t pid, unsigned long long &start, bool &running) {
    const std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return false;
    char state = 0;
    // After the command's ")": state, then fields 4 to 21, then the start time.
    if (std::sscanf(stat.c_str() + paren + 1,
                    " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", &state,
                    &start) != 2)
        return false;
    running = state != 'Z' && state != 'X';
    return true;
}

}  // namespace

std::vector<ShareUser> share_users(const std::string &dir) {
    std::vector<ShareUser> found;
    struct stat here {}, parent {};
    // Only a mounted share has users of its own: on a bare directory every process of its file
    // system would count.
    if (dir.empty() || ::stat(dir.c_str(), &here) != 0 || ::stat((dir + "/..").c_str(), &parent) != 0 ||
        here.st_dev == parent.st_dev)
        return found;
    DIR *d = ::opendir("/proc");
    if (d == nullptr) return found;
    const pid_t self = ::getpid();
    while (struct dirent *e = ::readdir(d)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid == self) continue;  // the tool's own use is told apart by delete itself
        const std::string proc = std::string("/proc/") + e->d_name;
        if (!uses(proc, here.st_dev)) continue;
        ShareUser u;
        u.pid = pid;
        struct stat owner {};
        u.user = ::stat(proc.c_str(), &owner) == 0 ? user_of(owner.st_uid) : "?";
        std::string cmd = read_small(proc + "/cmdline");
        while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
        for (char &c : cmd)
            if (c == '\0') c = ' ';
        if (cmd.empty()) {
            cmd = read_small(proc + "/comm");
            while (!cmd.empty() && cmd.back() == '\n') cmd.pop_back();
        }
        u.command = printable(cmd);
        bool running = true;
        if (!start_time(pid, u.start, running) || !running) continue;
        found.push_back(u);
    }
    ::closedir(d);
    return found;
}

bool still_running(const ShareUser &u) {
    unsigned long long start = 0;
    bool running = false;
    return start_time(u.pid, start, running) && running && start == u.start;
}

}  // namespace isoshare
