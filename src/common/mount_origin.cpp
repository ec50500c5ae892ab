// Reading the kernel's mount table and a mount's origin (see mount_origin.hpp).
#include "common/mount_origin.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/lines.hpp"
#include "common/raii.hpp"

namespace isomount {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Splits a line at blanks (the kernel escapes blanks inside fields, so a blank always separates).
std::vector<std::string> split_fields(const char *line, std::size_t len) {
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (i < len) {
        while (i < len && (line[i] == ' ' || line[i] == '\n')) ++i;
        std::size_t start = i;
        while (i < len && line[i] != ' ' && line[i] != '\n') ++i;
        if (i > start) fields.emplace_back(line + start, i - start);
    }
    return fields;
}

// "loop" followed by digits only: the only names that are looked up below "/sys/block/".
bool loop_name(const std::string &name) {
    if (name.size() <= 4 || name.compare(0, 4, "loop") != 0) return false;
    for (std::size_t i = 4; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// The text of a sysfs attribute without its final line feed; "" when it cannot be read.
std::string read_attribute(const std::string &path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return "";
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

std::string unescape_mount_field(const std::string &field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
            is_octal(field[i + 3])) {
            out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                            (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

bool read_mountinfo(std::FILE *in, std::vector<KernelMount> &out) {
    if (in == nullptr) return false;
    errno = 0;
    // Lines are read whole: a mount path can be as long as the kernel allows.
    LineReader lines(in, LongLines::kWhole);
    while (const char *line = lines.next()) {
        const std::vector<std::string> f = split_fields(line, lines.size());
        // id parent major:minor root mount-point options [optional...] - fstype source super-options
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (f.size() < 5 || dash + 2 >= f.size()) continue;
        out.push_back({unescape_mount_field(f[4]), unescape_mount_field(f[dash + 2])});
    }
    return std::ferror(in) == 0;
}

MountOrigin mount_origin(const std::string &source, const char *sys_block) {
    MountOrigin origin;
    static const std::string kDev = "/dev/";
    const std::string name = source.compare(0, kDev.size(), kDev) == 0 ? source.substr(kDev.size()) : "";
    if (!loop_name(name)) {
        origin.text = source;
        return origin;
    }
    origin.loop = true;
    origin.text = read_attribute(std::string(sys_block) + name + "/loop/backing_file");
    // The file's identity, where the device answers: a path can name another file by now.
    Fd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    loop_info64 info{};
    if (fd && ::ioctl(fd.get(), LOOP_GET_STATUS64, &info) == 0) {
        origin.have_id = true;
        origin.dev = info.lo_device;
        origin.ino = info.lo_inode;
    }
    return origin;
}

bool origin_is_image(const MountOrigin &origin, const char *path) {
    if (path == nullptr || path[0] == '\0') return false;
    struct stat st {};
    const bool image_there = ::stat(path, &st) == 0;
    if (origin.have_id) return image_there && st.st_dev == origin.dev && st.st_ino == origin.ino;
    if (origin.text.empty()) return false;
    if (origin.text == path) return true;
    CPtr<char> real(::realpath(path, nullptr));
    return real && origin.text == real.get();
}

}  // namespace isomount
