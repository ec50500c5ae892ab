// The command runner: a program gets exactly the arguments it is handed (no shell reads them), its
// status comes back as the callers of the service commands know it, its output can be read with or
// without its standard error, and it gets no descriptor of ours.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/last_error.hpp"
#include "isomount.h"
#include "platform/platform.hpp"
#include "platform/services.hpp"
#include "sandbox.hpp"

namespace {

using isomount::Argv;
using isomount::Reading;
using isomount::Stderr;

class SpawnTest : public ::testing::Test {
  protected:
    void SetUp() override { sandbox::reset(); }
};

std::string read_all(std::FILE *f) {
    std::string text;
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    return text;
}

TEST_F(SpawnTest, ArgumentsReachTheProgramAsTheyAre) {
    sandbox::FakeTools tools;
    tools.add("tool");
    const std::vector<Argv> cases = {
        {"tool"},
        {"tool", "-o", "loop", "/mnt/HD/HD_a2/my disc.iso", "/mnt/isoMount/my-disc"},
        {"tool", "a;b", "$HOME", "*", "~", "`id`", "'q'", "\"d\"", "x|y", "2>&1", "X=1"},
        {"tool", "", "  two  blanks  "},
        {"tool", "line\nbreak", "tab\there", "caf\xc3\xa9", "\x7f\xff"},
    };
    for (const Argv &argv : cases) {
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : argv[0]);
        tools.clear_log();
        EXPECT_EQ(isomount::run_program(argv), 0);
        EXPECT_EQ(tools.calls(), std::vector<Argv>{argv});
    }
    // The same vector read through a pipe.
    tools.clear_log();
    {
        Reading r(cases[2], Stderr::with_output);
        ASSERT_TRUE(r);
        read_all(r.output());
        EXPECT_EQ(r.finish(), 0);
    }
    EXPECT_EQ(tools.calls(), std::vector<Argv>{cases[2]});
}

TEST_F(SpawnTest, StatusesAreThoseTheShellWouldReport) {
    sandbox::FakeTools tools;
    tools.add("three", "", 3);
    tools.add_script("killed", "kill -TERM $$");
    sandbox::write_file(tools.dir() + "/not-executable", "#!/bin/sh\nexit 0\n", 0644);
    sandbox::write_file(tools.dir() + "/bad-interpreter", "#!/nonexistent/sh\nexit 0\n", 0755);
    struct Row {
        Argv argv;
        int status;
    } rows[] = {
        {{"three"}, 3 << 8},
        {{"killed"}, (128 + SIGTERM) << 8},
        {{"no-such-tool-here"}, 127 << 8},
        {{tools.dir() + "/no-such-tool-here"}, 127 << 8},
        {{"not-executable"}, 127 << 8},
        {{"bad-interpreter"}, 127 << 8},
        {{}, -1},
        {{""}, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.argv.empty() ? "(no program)" : r.argv[0]);
        EXPECT_EQ(isomount::run_program(r.argv), r.status);
        Reading reading(r.argv, Stderr::own);
        if (reading) read_all(reading.output());
        // Read through a pipe a killed command is seen as killed; the others as above.
        if (r.status == ((128 + SIGTERM) << 8)) {
            const int st = reading.finish();
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
        } else {
            EXPECT_EQ(reading.finish(), r.status);
        }
    }
}

// A host program with a SIGCHLD handler that reaps every child must not take our command's status.
TEST_F(SpawnTest, AReapingHostHandlerDoesNotStealTheStatus) {
    sandbox::FakeTools tools;
    tools.add("three", "", 3);
    struct sigaction sa {}, old {};
    sa.sa_handler = [](int) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    };
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &sa, &old), 0);
    EXPECT_EQ(isomount::run_program({"three"}), 3 << 8);
    sigaction(SIGCHLD, &old, nullptr);
}

TEST_F(SpawnTest, StandardErrorJoinsTheOutputOnlyWhenAsked) {
    sandbox::FakeTools tools;
    tools.add_script("both", "echo out; echo err >&2; exit 2");
    const std::string err_file = "/tmp/spawn-stderr";
    struct Row {
        Stderr err;
        const char *read, *on_stderr;
    } rows[] = {
        {Stderr::with_output, "out\nerr\n", ""},
        {Stderr::own, "out\n", "err\n"},
    };
    for (const Row &r : rows) {
        // Our standard error goes to a file for the command's share of it.
        std::fflush(stderr);
        const int saved = ::dup(2);
        std::FILE *f = std::fopen(err_file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        ::dup2(::fileno(f), 2);
        std::fclose(f);
        std::string read;
        int status;
        {
            Reading reading({"both"}, r.err);
            ASSERT_TRUE(reading);
            read = read_all(reading.output());
            status = reading.finish();
        }
        ::dup2(saved, 2);
        ::close(saved);
        EXPECT_EQ(read, r.read);
        EXPECT_EQ(sandbox::read_file(err_file), r.on_stderr);
        EXPECT_EQ(status, 2 << 8);
    }
}

TEST_F(SpawnTest, OurBufferedOutputComesFirst) {
    sandbox::FakeTools tools;
    tools.add("say", "from the tool\n");
    sandbox::StdoutCapture cap;
    std::printf("before ");  // still in our buffer: standard output is a file here
    isomount::run_program({"say"});
    std::printf("between ");
    {
        Reading reading({"say"}, Stderr::own);
        ASSERT_TRUE(reading);
        std::printf("%s", read_all(reading.output()).c_str());
    }
    std::printf("after\n");
    EXPECT_EQ(cap.finish(), "before from the tool\nbetween from the tool\nafter\n");
}

// The command sees the same descriptors whether or not we read its output: neither end of our
// pipe, nor any other descriptor the runner opened, reaches it.
TEST_F(SpawnTest, TheCommandGetsNoDescriptorOfOurs) {
    std::string direct, read;
    {
        sandbox::StdoutCapture cap;
        ASSERT_EQ(isomount::run_program({"ls", "/proc/self/fd"}), 0);
        Reading reading({"ls", "/proc/self/fd"}, Stderr::with_output);
        ASSERT_TRUE(reading);
        read = read_all(reading.output());
        EXPECT_EQ(reading.finish(), 0);
        direct = cap.finish();
    }
    EXPECT_EQ(read, direct);
    EXPECT_NE(direct.find("\n2\n"), std::string::npos) << direct;
}

// The caller's view of a failed "cifsconf": the change is stored but not published, and why.
TEST_F(SpawnTest, AFailedPublicationSaysWhy) {
    sandbox::FakeTools tools;
    const std::string old_path = std::getenv("PATH");
    struct Row {
        const char *what;
        const char *install;  // the fake cifsconf's body, or nullptr for none
        mode_t mode;
        const char *why;
    } rows[] = {
        {"missing", nullptr, 0, ISOMOUNT_SMB_NOT_UPDATED "cifsconf was not found or could not be run"},
        {"not executable", "exit 0", 0644, ISOMOUNT_SMB_NOT_UPDATED "cifsconf was not found or could not be run"},
        {"exit 4", "exit 4", 0755,
         ISOMOUNT_SMB_NOT_UPDATED "cifsconf ended with status 4 (its reason is on standard error)"},
        {"succeeds", "exit 0", 0755, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ::unlink((tools.dir() + "/cifsconf").c_str());
        if (r.install != nullptr)
            sandbox::write_file(tools.dir() + "/cifsconf", std::string("#!/bin/sh\n") + r.install + "\n", r.mode);
        // Only the fake directory on PATH, so that no other cifsconf is found.
        ::setenv("PATH", tools.dir().c_str(), 1);
        isomount::clear_last_error();
        const int status = isomount::platform::publish_smb();
        ::setenv("PATH", old_path.c_str(), 1);
        EXPECT_EQ(status == 0, r.why[0] == '\0');
        EXPECT_STREQ(isomount::last_error(), r.why);
    }
}

}  // namespace
