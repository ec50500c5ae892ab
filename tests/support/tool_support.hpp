// Running the isoshare program inside the test sandbox, and the fixture every tool test starts
// from: two data volumes, a few users and groups, the mount root, the platform's stand-in
// service commands on PATH, and a small ext4 image on the first volume.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "sandbox.hpp"

namespace tooltest {

struct ToolResult {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};
std::ostream &operator<<(std::ostream &os, const ToolResult &r);

// One word for the shell, whatever it holds.
std::string sh_quote(const std::string &s);
// The shell command that starts the built isoshare (through the emulator in a cross build).
std::string isoshare_command();

// Runs the built isoshare with these arguments (each one word, whatever it holds).
ToolResult isoshare(const std::vector<std::string> &args);
// The same as the user and group id `uid` (through setpriv, no supplementary groups).
ToolResult isoshare_as(unsigned uid, const std::vector<std::string> &args);

// Standard output parsed as JSON; a test failure (and null) when it is not a JSON document.
nlohmann::json parse_json(const ToolResult &r);

inline constexpr const char *kImage = "/mnt/HD/HD_a2/iso/disc.img";
inline constexpr const char *kImageFile = "hello.txt";
inline constexpr const char *kImageText = "hello from the disc\n";

class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override;

    // `isoshare list --json`'s shares, checked to be a well-formed document.
    nlohmann::json shares();
    // `isoshare show --json NAME`, which must succeed.
    nlohmann::json share(const std::string &name);
    // `isoshare add NAME IMAGE ...`, which must succeed.
    void add(const std::string &name, const std::vector<std::string> &options = {},
             const std::string &image = kImage);
};

}  // namespace tooltest
