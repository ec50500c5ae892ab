// Command lines that are one program with plain arguments start without a shell: the program
// must see the same arguments, environment and exit status as through the shell, and every other
// line still goes to the shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/services.hpp"
#include "sandbox.hpp"

namespace {

class SpawnTest : public ::testing::Test {
  protected:
    void SetUp() override { sandbox::reset(); }
};

TEST_F(SpawnTest, OnlyPlainLinesAreStartedWithoutTheShell) {
    using W = std::vector<std::string>;
    struct Row {
        const char *line;
        bool plain;
        W words;
    } rows[] = {
        {"sync", true, {"sync"}},
        {"usagestat --iso-share-num 12", true, {"usagestat", "--iso-share-num", "12"}},
        {"rm -rf /mnt/isoMount/disc_2 ", true, {"rm", "-rf", "/mnt/isoMount/disc_2"}},
        {"  mediactl   -c", true, {"mediactl", "-c"}},
        {"rm -rf /mnt/isoMount/my\\ disc ", false, {}},  // an escaped path
        {"umount -f /x 2>&1", false, {}},
        {"a | b", false, {}},
        {"a 'b'", false, {}},
        {"a $HOME", false, {}},
        {"a *", false, {}},
        {"a ~", false, {}},
        {"X=1 a", false, {}},
        {"a\tb", false, {}},
        {"a\nb", false, {}},
        {"a; b", false, {}},
        {"true", false, {}},  // the shell's own commands
        {"echo hi", false, {}},
        {". /x", false, {}},
        {"exec a", false, {}},
        {"caf\xc3\xa9", false, {}},
        {"", false, {}},
        {"   ", false, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        W words;
        EXPECT_EQ(isomount::plain_command_words(r.line, words), r.plain);
        if (r.plain) {
            EXPECT_EQ(words, r.words);
        }
    }
}

// Runs `line` once through run_command and once through system(), with the fake tools' log and
// standard output captured, and compares what the tools saw and the statuses.
struct Seen {
    std::vector<std::vector<std::string>> calls;
    std::string out;
    int status;
};
Seen run(sandbox::FakeTools &tools, const std::string &line, bool direct) {
    tools.clear_log();
    sandbox::StdoutCapture cap;
    Seen s;
    s.status = direct ? isomount::run_command(line.c_str()) : std::system(line.c_str());
    s.out = cap.finish();
    s.calls = tools.calls();
    return s;
}

TEST_F(SpawnTest, ProgramsSeeWhatTheShellWouldHaveGivenThem) {
    sandbox::FakeTools tools;
    tools.add("tool", "", 0);
    tools.add("three", "", 3);
    tools.add_script("killed", "kill -TERM $$");
    // The environment as the program gets it, not through another shell: env itself, sorted.
    sandbox::run("ln -s /usr/bin/env " + tools.dir() + "/showenv");
    const std::string lines[] = {
        "tool", "tool a b", "tool  a   b ", "tool --iso-share-num 12", "tool /mnt/isoMount/x\\ y",
        "three", "killed", "no-such-tool-here", "showenv",
    };
    for (const char *pwd : {"keep", "/nonexistent", "/", "unset"}) {
        std::string saved = std::getenv("PWD") ? std::getenv("PWD") : "";
        if (std::string(pwd) == "unset") {
            ::unsetenv("PWD");
        } else if (std::string(pwd) != "keep") {
            ::setenv("PWD", pwd, 1);
        }
        for (const auto &line : lines) {
            SCOPED_TRACE(line + " with PWD " + pwd);
            Seen shell = run(tools, line, false), direct = run(tools, line, true);
            EXPECT_EQ(direct.calls, shell.calls);
            EXPECT_EQ(direct.status, shell.status);
            if (line == "showenv") {
                auto sorted = [](const std::string &text) {
                    std::vector<std::string> v;
                    std::string::size_type at = 0, nl;
                    while ((nl = text.find('\n', at)) != std::string::npos) {
                        v.push_back(text.substr(at, nl - at));
                        at = nl + 1;
                    }
                    std::sort(v.begin(), v.end());
                    return v;
                };
                EXPECT_EQ(sorted(direct.out), sorted(shell.out));
                EXPECT_NE(direct.out.find("PWD="), std::string::npos);
            }
        }
        ::setenv("PWD", saved.c_str(), 1);
    }
    EXPECT_EQ(run(tools, "three", true).status, 3 << 8);
    EXPECT_EQ(run(tools, "no-such-tool-here", true).status, 127 << 8);
}

}  // namespace
