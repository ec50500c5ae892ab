// Stand-in for the device's hidden-data library and configuration database.
//
// Hidden data: the hidden data directory of a volume V is V/.systemfile, created on demand. A file
// is stored through a temporary file in that directory, fsync and rename, so a reader never sees
// half a file. Configuration database: an XML file (ISOPLATFORM_CONFIG, default
// /etc/isomount/config.xml) whose element path from the root is the key path.
#include "isoplatform.h"
#include "standin_config.hpp"
#include "common/component.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <ctime>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kHiddenDir = "/.systemfile";

bool is_base_name(const char *name) { return name && isomount::is_one_component(name); }

bool is_dir(const std::string &p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

char *dup_string(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

bool write_all(int fd, const char *buf, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, buf, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buf += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

constexpr const char *kStorePrefix = ".store.";

// A store killed between its temporary file and the rename leaves that file behind. Every store
// holds an flock on its own temporary file while it works, so one that can be locked now and has
// not been touched for a while belongs to nobody any more.
void remove_stale_temporaries(const std::string &dir) {
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    const time_t now = ::time(nullptr);
    while (const dirent *e = ::readdir(d)) {
        if (std::strncmp(e->d_name, kStorePrefix, std::strlen(kStorePrefix)) != 0) continue;
        const std::string path = dir + "/" + e->d_name;
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime > 2 &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(path.c_str());
        ::close(fd);
    }
    ::closedir(d);
}

}  // namespace

extern "C" {

ISOPLATFORM_API char *getDataLocationByVolume(const char *file_name, const char *volume_path) {
    if (!is_base_name(file_name) || volume_path == nullptr || *volume_path == '\0') return nullptr;
    std::string p = std::string(volume_path) + kHiddenDir + "/" + file_name;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    return dup_string(p);
}

ISOPLATFORM_API char *getHiddenPathByVolume(const char *volume_path) {
    if (volume_path == nullptr || *volume_path == '\0') return nullptr;
    std::string dir = std::string(volume_path) + kHiddenDir;
    if (!is_dir(dir)) return nullptr;
    return dup_string(dir);
}

ISOPLATFORM_API int saveDataToHiddenByVolume(const char *file_path, const char *volume_mount_point) {
    if (file_path == nullptr || volume_mount_point == nullptr || !is_dir(volume_mount_point)) return -1;
    const char *slash = std::strrchr(file_path, '/');
    const char *base = slash ? slash + 1 : file_path;
    if (!is_base_name(base)) return -1;
    std::string dir = std::string(volume_mount_point) + kHiddenDir;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    if (!is_dir(dir)) return -1;

    int in = ::open(file_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return -1;
    remove_stale_temporaries(dir);
    std::string tmpl = dir + "/" + kStorePrefix + "XXXXXX";
    int out = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (out < 0) {
        ::close(in);
        return -1;
    }
    // Held until the file is renamed or removed: a live store is never taken for a stale one.
    ::flock(out, LOCK_EX);
    bool ok = true;
    char buf[8192];
    for (;;) {
        ssize_t r = ::read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) { ok = false; break; }
        if (r == 0) break;
        if (!write_all(out, buf, static_cast<size_t>(r))) { ok = false; break; }
    }
    ::close(in);
    if (ok && ::fchmod(out, 0644) != 0) ok = false;
    if (ok && ::fsync(out) != 0) ok = false;
    if (::close(out) != 0) ok = false;
    std::string final_path = dir + "/" + base;
    if (ok && ::rename(tmpl.c_str(), final_path.c_str()) != 0) ok = false;
    if (!ok) {
        ::unlink(tmpl.c_str());
        return -1;
    }
    return 0;
}

ISOPLATFORM_API int checkDataToHiddenByVolume(const char *user_a, const char *user_b,
                                              const char *volume_mount_point, int ads_enable) {
    // The stand-in keeps no per-user data; it records each rename it was handed in the volume's
    // hidden directory so that callers can see what reached the platform.
    if (user_a == nullptr || user_b == nullptr || volume_mount_point == nullptr) return -1;
    std::string dir = std::string(volume_mount_point) + kHiddenDir;
    if (!is_dir(volume_mount_point)) return -1;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    std::string log = dir + "/.user_rename.log";
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return -1;
    std::string line = std::string(user_a) + "\t" + user_b + "\t" + std::to_string(ads_enable) + "\n";
    bool ok = write_all(fd, line.data(), line.size());
    ::close(fd);
    return ok ? 0 : -1;
}

ISOPLATFORM_API int xml_get_int(const char *key_path) {
    std::optional<std::string> text = isoplatform::config_text(key_path);
    return text ? static_cast<int>(std::strtol(text->c_str(), nullptr, 10)) : 0;
}

}  // extern "C"
