// Fixture of the share-operation tests: the world of ops_world.hpp, and a logging "sync" in the
// service commands' log, so that one log shows the order of everything an operation runs after
// its change. Shares are seeded by writing a volume's configuration file directly, or added for
// real with loop mounts of small ext4 images.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "share_fixtures.hpp"
#include "ops_world.hpp"
#include "isomount.h"
#include "mount/mount.hpp"
#include "sandbox.hpp"

namespace ops_test {

inline const std::string kServiceLog = "/tmp/isoplatform-commands.log";

using sharefx::put;

inline std::unique_ptr<isoMountNode> record(const std::string &name, const std::string &image) {
    auto node = std::make_unique<isoMountNode>();  // value-initialised: every byte zero
    put(node->name, name);
    put(node->path, image);
    put(node->available, "yes");
    return node;
}

// Shares as comparable tables, and configuration files written from them, as the store's tests
// use them.
using sharefx::Share;

// A share of volume `vol` ("HD_a2") as the add would have recorded it.
inline Share share_on(const std::string &vol, const std::string &name) {
    return Share{.name = name, .path = "/mnt/HD/" + vol + "/iso/" + name + ".img", .mount_path = "/mnt/isoMount/" + name};
}

inline std::string config_path(const std::string &vol) { return "/mnt/HD/" + vol + "/.systemfile/.iso_mount_merge.xml"; }
inline std::string config(const std::string &vol) { return sandbox::read_file(config_path(vol)); }

// Identity of the stored configuration file: a commit stores a new file (new inode) even when
// its text comes out the same, so an unchanged identity shows that nothing was written.
inline std::string config_identity(const std::string &vol) {
    struct stat st {};
    if (::stat(config_path(vol).c_str(), &st) != 0) return "<none>";
    return std::to_string(st.st_ino) + ":" + config(vol);
}

// Writes volume `vol`'s configuration file with these shares, in this order.
inline void seed(const std::string &vol, const std::vector<Share> &shares) {
    sandbox::write_file(config_path(vol), sharefx::config_xml(shares));
}

// Every share that a fresh load lists, in list order.
inline std::vector<Share> load() {
    isoMountList *list = isoMount__getInfo();
    if (list == nullptr) ADD_FAILURE() << "isoMount__getInfo returned NULL";
    std::vector<Share> out = sharefx::shares_of(list);
    Free_isoMountList(list);
    return out;
}

inline std::vector<std::string> names(const std::vector<Share> &shares) {
    std::vector<std::string> v;
    for (const Share &s : shares) v.push_back(s.name);
    return v;
}

// A small ext4 image holding hello.txt with `content`.
inline std::string image(const std::string &path, const std::string &content) {
    sandbox::run("mkdir -p \"$(dirname '" + path + "')\"");
    return sandbox::make_ext4_image(path, {{"hello.txt", content}});
}

// Entry names of a directory; empty when it is missing.
inline std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> v;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (const dirent *e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) v.push_back(e->d_name);
        ::closedir(d);
    }
    return v;
}

class OpsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(make_world());
        tools_ = std::make_unique<sandbox::FakeTools>();
        // The commit ends with "sync": logging it beside the service commands shows the order.
        tools_->add_script("sync", "echo sync >> '" + kServiceLog + "'");
        // Nobody here needs real time to let go of a share: the unmounts' waits are skipped.
        isomount::mount::set_sleep_for_tests([](unsigned) {});
    }
    void TearDown() override {
        isomount::mount::set_sleep_for_tests(nullptr);
        tools_.reset();
        sandbox::cleanup_mounts();
    }

    // The standard tool `name` logs its arguments and then runs for real.
    void log_real(const std::string &name) { tools_->add_script(name, "exec /usr/bin/" + name + " \"$@\""); }
    void clear_logs() {
        ::unlink(kServiceLog.c_str());
        tools_->clear_log();
    }

    // Adds share `name` for real from a new image on volume HD_a2 holding `content`.
    std::string add_real(const std::string &name, const std::string &content) {
        std::string img = image("/mnt/HD/HD_a2/iso/" + name + ".img", content);
        auto rec = record(name, img);
        EXPECT_EQ(isoMount__addShare(rec.get()), 1) << name;
        return img;
    }

    std::unique_ptr<sandbox::FakeTools> tools_;
};

}  // namespace ops_test
