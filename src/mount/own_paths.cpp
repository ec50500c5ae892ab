// Two guards of the mount engine that look at the caller's own side. The tools print the
// directory and the image path in their messages, so a path holding a decision text ("is busy")
// must never decide: the paths are masked out of every line first. And "fuser -vmk" kills every
// process that uses the mount, the caller included: before it runs, the caller's own use of the
// mount is looked up in /proc/self.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/lines.hpp"
#include "common/raii.hpp"
#include "isomount.h"
#include "mount/mount.hpp"

namespace isomount::mount {
namespace {

// A byte that no decision text holds: a masked path can neither decide nor join its neighbours
// into a decision text.
constexpr char kMask = '\x1f';

void add_spelling(std::vector<std::string> &out, const char *text) {
    if (text != nullptr && text[0] != '\0') out.emplace_back(text);
}

bool same_device(const char *path, dev_t dev) noexcept {
    struct stat st {};
    return ::stat(path, &st) == 0 && st.st_dev == dev;
}

bool some_fd_on(dev_t dev) noexcept {
    DIR *d = ::opendir("/proc/self/fd");
    if (d == nullptr) return false;
    const int own = ::dirfd(d);
    bool found = false;
    while (const dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd == own) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_dev == dev) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// /proc/self/maps names the device of every mapped file as "major:minor" in hex (fifth field
// counted from 1 is the inode; the fourth is the device).
bool some_map_on(dev_t dev) noexcept {
    FilePtr maps(std::fopen("/proc/self/maps", "re"));
    if (!maps) return false;
    LineReader lines(maps.get(), LongLines::kWhole);
    bool found = false;
    while (!found) {
        const char *line = lines.next();
        if (line == nullptr) break;
        unsigned maj = 0, min = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, "%*s %*s %*s %x:%x %lu", &maj, &min, &inode) == 3 && inode != 0 &&
            maj == major(dev) && min == minor(dev))
            found = true;
    }
    return found;
}

}  // namespace

std::vector<std::string> path_spellings(const char *first, const char *second) {
    std::vector<std::string> out;
    for (const char *p : {first, second}) {
        if (p == nullptr || p[0] == '\0') continue;
        add_spelling(out, p);
        CPtr<char> escaped(shell_encode(p));
        add_spelling(out, escaped.get());
        CPtr<char> real(::realpath(p, nullptr));
        add_spelling(out, real.get());
    }
    // Longest first, so that a spelling that contains another is masked whole.
    std::sort(out.begin(), out.end(), [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    return out;
}

void mask_paths(char *line, const std::vector<std::string> &spellings) noexcept {
    for (const std::string &s : spellings) {
        char *at = line;
        while ((at = std::strstr(at, s.c_str())) != nullptr) {
            *at = kMask;
            std::memmove(at + 1, at + s.size(), std::strlen(at + s.size()) + 1);
            ++at;
        }
    }
}

OwnUse own_use_of_mount(const char *dir) noexcept {
    struct stat st {};
    if (dir == nullptr || ::stat(dir, &st) != 0) return OwnUse::none;
    const dev_t dev = st.st_dev;
    if (same_device("/proc/self/cwd", dev)) return OwnUse::cwd;
    if (same_device("/proc/self/root", dev)) return OwnUse::root;
    if (some_fd_on(dev)) return OwnUse::open_file;
    if (some_map_on(dev)) return OwnUse::mapped_file;
    return OwnUse::none;
}

bool is_plain_directory(const char *dir) noexcept {
    struct stat st {};
    return dir != nullptr && ::lstat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace isomount::mount
