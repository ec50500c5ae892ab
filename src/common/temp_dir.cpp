#include "common/temp_dir.hpp"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstring>
#include <new>
#include <unistd.h>

#include "common/paths.hpp"
#include "common/text.hpp"

namespace isomount {

namespace {

// The pid in the name of one of our temporary directories ("<prefix><pid>.XXXXXX"), or 0.
pid_t owner_pid(const char *name) noexcept {
    const std::size_t prefix = std::strlen(paths::kTmpDirPrefix);
    if (std::strncmp(name, paths::kTmpDirPrefix, prefix) != 0) return 0;
    const char *at = name + prefix;
    long pid = 0;
    const char *digit = at;
    for (; *digit >= '0' && *digit <= '9' && digit - at < 10; ++digit) pid = pid * 10 + (*digit - '0');
    if (digit == at || *digit != '.' || std::strlen(digit + 1) != 6 || pid <= 0 || pid > 0x3fffffff) return 0;
    return static_cast<pid_t>(pid);
}

// Empties and removes one stale directory, through descriptors and without following a link:
// only what a process of ours can have left there (files, no directories) goes.
void remove_stale(int tmp, const char *name) noexcept {
    struct stat st {}, opened {};
    if (::fstatat(tmp, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 07777) != 0700)
        return;
    const int fd = ::openat(tmp, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR *dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    if (::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino) {
        while (const dirent *e = ::readdir(dir)) {
            struct stat entry {};
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            if (::fstatat(fd, e->d_name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(entry.st_mode))
                ::unlinkat(fd, e->d_name, 0);
        }
        ::unlinkat(tmp, name, AT_REMOVEDIR);
    }
    ::closedir(dir);
}

}  // namespace

void remove_stale_temp_dirs() noexcept {
    const int tmp = ::open(paths::kTmpDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tmp < 0) return;
    const int scan = ::fcntl(tmp, F_DUPFD_CLOEXEC, 0);
    DIR *dir = scan >= 0 ? ::fdopendir(scan) : nullptr;
    if (dir == nullptr) {
        if (scan >= 0) ::close(scan);
        ::close(tmp);
        return;
    }
    while (const dirent *e = ::readdir(dir)) {
        const pid_t pid = owner_pid(e->d_name);
        // A directory is stale only when the process its name carries is gone (ESRCH; EPERM
        // means it runs under another user).
        if (pid == 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        remove_stale(tmp, e->d_name);
    }
    ::closedir(dir);
    ::close(tmp);
}

TempDir::TempDir() noexcept {
    remove_stale_temp_dirs();
    char tmpl[64];
    if (!format_text(tmpl, sizeof tmpl, "%s/%s%ld.XXXXXX", paths::kTmpDir, paths::kTmpDirPrefix,
                     static_cast<long>(::getpid())) ||
        ::mkdtemp(tmpl) == nullptr)
        return;
    try {
        dir_ = tmpl;
    } catch (const std::bad_alloc &) {
        ::rmdir(tmpl);
        errno = ENOMEM;
    }
}

std::string TempDir::file(const char *name) noexcept {
    if (dir_.empty()) return {};
    try {
        file_ = dir_ + "/" + name;
        return file_;
    } catch (const std::bad_alloc &) {
        return {};
    }
}

TempDir::~TempDir() {
    if (dir_.empty()) return;
    // rmdir takes only an empty directory, so the file goes first.
    if (!file_.empty()) ::unlink(file_.c_str());
    ::rmdir(dir_.c_str());
}

}  // namespace isomount
