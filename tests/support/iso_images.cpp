// Disc images and their checks for the end-to-end tests (see iso_images.hpp).
#include "iso_images.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "sandbox.hpp"

namespace sandbox {
namespace {

// Single quotes turn off the shell's special characters, so the quote itself is the one character
// that needs care: it closes the string, adds an escaped quote and opens it again. a'b becomes
// 'a'\''b'.
std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::vector<std::string> split(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string f;
    while (in >> f) out.push_back(f);
    return out;
}

}  // namespace

// The large file is 70003 bytes long, and its last three bytes differ from the rest, so a tail
// read from the wrong place shows up in the comparison.
const DiscContent kSampleDisc = {
    .files = {{"README.txt", "Hello from the disc.\n"},
              {"docs/A guide whose name is much longer than thirty-one characters, with blanks.txt", "long\n"},
              {"docs/Grüße aus Köln – 日本語.txt", "Viele Grüße!\n"},
              {"deep/er/still/file.bin", std::string(70000, 'x') + "end"}},
    .links = {{"docs/readme-link", "../README.txt"}},
};

std::string make_disc_image(const std::string &image_path, const DiscContent &content, DiscFormat format) {
    require();
    // The counter together with the process ID gives each call a staging directory of its own.
    static int n = 0;
    const std::string src = "/tmp/.disc-src-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    run("mkdir -p " + quote(src) + " \"$(dirname " + quote(image_path) + ")\"");
    for (const auto &[rel, data] : content.files) write_file(src + "/" + rel, data);
    for (const auto &[rel, target] : content.links) {
        const std::string at = src + "/" + rel;
        // symlink() makes no parent directories, and a link may lie in a directory that holds no
        // regular file. For the files, write_file has made them.
        run("mkdir -p \"$(dirname " + quote(at) + ")\"");
        if (::symlink(target.c_str(), at.c_str()) != 0) {
            std::fprintf(stderr, "sandbox: symlink %s\n", at.c_str());
            std::abort();
        }
    }
    // Both commands end in "-o ", so the quoted image path appended below becomes that option's
    // argument and the staging tree is the input.
    const std::string tool = format == DiscFormat::UdfBridge
                                 ? "genisoimage -quiet -udf -R -J -joliet-long -input-charset utf-8 -V DISC -o "
                                 : "xorriso -as mkisofs -quiet -R -J -joliet-long -V DISC -o ";
    if (run(tool + quote(image_path) + " " + quote(src) + " >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "sandbox: could not make the disc image %s\n", image_path.c_str());
        std::abort();
    }
    run("rm -rf " + quote(src));
    return image_path;
}

void truncate_file(const std::string &path, unsigned long long bytes) {
    require();
    if (::truncate(path.c_str(), static_cast<off_t>(bytes)) != 0) {
        std::perror(("truncate " + path).c_str());
        std::abort();
    }
}

std::string mount_type(const std::string &dir) {
    // mountinfo: ... mount-point ... " - " type source options. Test directories hold no blanks.
    std::ifstream in("/proc/self/mountinfo");
    std::string line, type;
    while (std::getline(in, line)) {
        auto f = split(line);
        // A varying number of optional fields stands before the dash, so the type is found from
        // the dash and not by position. In "36 35 7:0 / /mnt/a rw shared:1 - iso9660 /dev/loop0
        // ro", f[4] is /mnt/a and rest[0] is iso9660.
        auto dash = line.find(" - ");
        if (f.size() < 5 || f[4] != dir || dash == std::string::npos) continue;
        auto rest = split(line.substr(dash + 3));
        if (!rest.empty()) type = rest[0];  // the topmost mount wins
    }
    return type;
}

bool is_disc_type(const std::string &type) {
    return type == "iso9660" || type == "udf" || type == "fuse.iso9660";
}

int disc_daemon_count() {
    int count = 0;
    DIR *d = ::opendir("/proc");
    // With -1 an unreadable /proc is not taken for "no daemon": disc_mounts_gone waits for exactly
    // 0.
    if (!d) return -1;
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
        std::string name;
        // A process may end between readdir and this read; getline then fails and the entry is not
        // counted.
        if (std::getline(comm, name) && name == "fuseiso") ++count;
    }
    ::closedir(d);
    return count;
}

bool disc_mounts_gone() {
    // 100 rounds with 20 ms of sleep make the two seconds; the scans themselves come on top.
    for (int i = 0; i < 100; ++i) {
        if (disc_daemon_count() == 0 && sandbox_loop_devices().empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void expect_disc_served(const std::string &dir, const DiscContent &content) {
    EXPECT_TRUE(is_disc_type(mount_type(dir))) << dir << " shows type '" << mount_type(dir) << "'";
    for (const auto &[rel, data] : content.files) EXPECT_EQ(read_file(dir + "/" + rel), data) << rel;
    for (const auto &[rel, target] : content.links) {
        char buf[4096] = {};
        // readlink writes no terminator, so the string is built from the returned length. A
        // failure becomes "<no link>", which the report then shows against the expected target.
        ssize_t n = ::readlink((dir + "/" + rel).c_str(), buf, sizeof buf - 1);
        EXPECT_EQ(n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("<no link>"), target) << rel;
    }
}

}  // namespace sandbox
