// How a service command is named: from the build's command directory when it holds the program,
// else by its name on PATH (the device, or a package build on a device without the stand-in).
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.hpp"
#include "sandbox.hpp"

namespace {

class CommandDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox::reset();
        sandbox::write_file(dir + "/cifsconf", "#!/bin/sh\nexit 0\n", 0755);
        sandbox::write_file(dir + "/atalkconf", "not a program\n", 0644);
    }
    const std::string dir = "/tmp/platform-bin";
};

TEST_F(CommandDirTest, ProgramFromTheDirectoryOnlyWhereItCanRun) {
    struct Case {
        const char *name;
        std::string dir;
        std::string expected;
    };
    const Case cases[] = {
        {"cifsconf", "", "cifsconf"},                           // no directory: PATH
        {"cifsconf", dir, dir + "/cifsconf"},                   // there and executable
        {"cifsconf", dir + "/", dir + "/cifsconf"},             // one slash between them
        {"atalkconf", dir, "atalkconf"},                        // there but not executable
        {"usagestat", dir, "usagestat"},                        // not there
        {"cifsconf", "/tmp/no-such-dir", "cifsconf"},           // no directory at all
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in '" + c.dir + "'");
        EXPECT_EQ(isomount::platform::command_program(c.name, c.dir.c_str()), c.expected);
    }
    EXPECT_EQ(isomount::platform::command_program("cifsconf", nullptr), "cifsconf");
}

}  // namespace
