// Filesystem images for the tests, the sandbox's mounts and loop devices, and their cleanup.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "sandbox.hpp"
#include "sandbox_internal.hpp"
#include "sandbox_parts.hpp"

namespace sandbox {

namespace {

// Turns the three-digit octal escapes back into bytes: "\040" is 4 * 8 = 32, a blank. A backslash
// without three octal digits behind it is copied as it stands.
std::string decode_mountinfo(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            bool ok = true;
            for (size_t k = 1; k <= 3; ++k) {
                char c = s[i + k];
                if (c < '0' || c > '7') { ok = false; break; }
                v = v * 8 + (c - '0');
            }
            if (ok) {
                out += static_cast<char>(v);
                // Skips the three digits; the loop's own step passes the backslash.
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

}  // namespace

// Lists the mount points in table order. A directory mounted over twice appears twice, which
// mount_count() relies on.
std::vector<std::string> detail::mount_points() {
    std::vector<std::string> v;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // Fields are separated by single blanks; the kernel escapes only blank, tab, newline and
        // backslash in paths, so a vertical tab, form feed or carriage return is part of a field.
        size_t start = 0;
        // The mount point is the fifth field, so four blanks are passed; a line with fewer is
        // skipped.
        for (int field = 0; field < 4 && start != std::string::npos; ++field) {
            start = line.find(' ', start);
            if (start != std::string::npos) ++start;
        }
        if (start == std::string::npos) continue;
        // The field is cut out before decoding, since a decoded blank would look like a separator.
        v.push_back(decode_mountinfo(line.substr(start, line.find(' ', start) - start)));
    }
    return v;
}

using detail::die;
using detail::mkdirs;
using detail::mount_points;

// Writes the files into a fresh directory, made even for an empty map; process ID and counter keep
// the names apart. The caller removes it.
static std::string stage_files(const std::map<std::string, std::string> &files) {
    static int n = 0;
    std::string dir = "/tmp/.img-src-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    mkdirs(dir);
    for (const auto &[rel, content] : files) write_file(dir + "/" + rel, content);
    return dir;
}

// mkfs.ext4 gets no size argument and takes that of the file, so truncate must run first. The path
// is put between single quotes and must not contain one.
std::string make_ext4_image(const std::string &image_path, const std::map<std::string, std::string> &files,
                            unsigned size_kib) {
    require();
    std::string src = stage_files(files);
    std::string cmd = "truncate -s " + std::to_string(size_kib) + "K '" + image_path + "' && mkfs.ext4 -q -F -d '" +
                      src + "' '" + image_path + "' >/dev/null 2>&1";
    if (run(cmd) != 0) die("mkfs.ext4");
    run("rm -rf '" + src + "'");
    return image_path;
}

// With -noappend an existing image is replaced; otherwise mksquashfs would add to it.
std::string make_squashfs_image(const std::string &image_path, const std::map<std::string, std::string> &files) {
    require();
    std::string src = stage_files(files);
    if (run("mksquashfs '" + src + "' '" + image_path + "' -quiet -noappend >/dev/null 2>&1") != 0) die("mksquashfs");
    run("rm -rf '" + src + "'");
    return image_path;
}

// Compares whole strings, so `dir` must be spelled as in the mount table, without a trailing
// slash.
int mount_count(const std::string &dir) {
    auto mps = mount_points();
    return static_cast<int>(std::count(mps.begin(), mps.end(), dir));
}

bool is_mounted(const std::string &dir) { return mount_count(dir) > 0; }

std::vector<std::string> sandbox_loop_devices_left() {
    std::vector<std::string> left = sandbox_loop_devices();
    // The first query comes before any wait, so nothing is delayed when no device is left;
    // otherwise 150 waits of 20 ms make the 3 s.
    for (int i = 0; i < 150 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = sandbox_loop_devices();
    }
    return left;
}

std::vector<std::string> sandbox_loop_devices() {
    std::vector<std::string> out;
    DIR *d = ::opendir("/sys/block");
    if (!d) return out;
    while (dirent *e = ::readdir(d)) {
        if (std::strncmp(e->d_name, "loop", 4) != 0) continue;
        std::string dev = std::string("/dev/") + e->d_name;
        int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        loop_info64 info {};
        // The status query fails on a loop device without a backing file, which is how unused ones
        // are passed over.
        bool bound = ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
        ::close(fd);
        if (!bound) continue;
        // A host loop device may name a file under the host's /tmp: only a backing file that this
        // namespace sees at that path, with the same device and inode, is ours.
        std::string backing(reinterpret_cast<const char *>(info.lo_file_name),
                            strnlen(reinterpret_cast<const char *>(info.lo_file_name), LO_NAME_SIZE));
        struct stat st {};
        if ((backing.rfind("/mnt/", 0) == 0 || backing.rfind("/tmp/", 0) == 0) && ::stat(backing.c_str(), &st) == 0 &&
            st.st_dev == info.lo_device && st.st_ino == info.lo_inode)
            out.push_back(dev);
    }
    ::closedir(d);
    return out;
}

// Mounts go before loop devices, since a mounted device is still in use. reset() must call this
// before it empties /tmp and /mnt: a device is recognised by its backing file, which has to exist
// still.
void cleanup_mounts() {
    require();
    // The table is read again each round to catch what the last one left, and eight rounds bound
    // the loop if a mount will not go.
    for (int round = 0; round < 8; ++round) {
        std::vector<std::string> below;
        for (auto &mp : mount_points())
            if (mp.rfind("/mnt/", 0) == 0 && !parts::is_kept(mp)) below.push_back(mp);
        if (below.empty()) break;
        // A mount inside another has the longer path, so /mnt/a/b goes before /mnt/a, which would
        // be busy otherwise. A mount that still refuses is detached lazily.
        std::sort(below.begin(), below.end(), [](auto &a, auto &b) { return a.size() > b.size(); });
        for (auto &mp : below)
            if (::umount2(mp.c_str(), 0) != 0) ::umount2(mp.c_str(), MNT_DETACH);
    }
    for (auto &dev : sandbox_loop_devices()) {
        int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::ioctl(fd, LOOP_CLR_FD, 0);
            ::close(fd);
        }
    }
}

}  // namespace sandbox
