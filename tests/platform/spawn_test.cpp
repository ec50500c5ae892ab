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
// A host program that ignores SIGCHLD (or asks for no zombies) would have the kernel reap our
// command itself: its status must still come back, and the host's disposition stays its own.
TEST_F(SpawnTest, AnIgnoredSigchldKeepsTheStatusAndTheHostsDisposition) {
    sandbox::FakeTools tools;
    tools.add("three", "out\n", 3);
    tools.add("cifsconf", "", 0);
    struct Row {
        const char *what;
        void (*handler)(int);
        int flags;
    } rows[] = {
        {"ignored", SIG_IGN, 0},
        {"no zombies", [](int) {}, SA_NOCLDWAIT},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        struct sigaction sa {}, old {}, after {};
        sa.sa_handler = r.handler;
        sa.sa_flags = r.flags;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(SIGCHLD, &sa, &old), 0);
        EXPECT_EQ(isomount::run_program({"three"}), 3 << 8);
        {
            Reading reading(Argv{"three"}, Stderr::own);
            ASSERT_TRUE(reading);
            EXPECT_EQ(read_all(reading.output()), "out\n");
            EXPECT_EQ(reading.finish(), 3 << 8);
        }
        isomount::clear_last_error();
        EXPECT_EQ(isomount::platform::publish_smb(), 0);
        EXPECT_STREQ(isomount::last_error(), "");
        sigaction(SIGCHLD, nullptr, &after);
        sigaction(SIGCHLD, &old, nullptr);
        EXPECT_EQ(after.sa_handler, r.handler);
        EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, r.flags);
    }
}

// Without PATH the tools in sbin directories (losetup, the service commands) are found as a login
// shell finds them, and the command gets that search path for what it runs in turn.
TEST_F(SpawnTest, WithoutPathTheLoginShellsSearchPathIsUsed) {
    const std::string old_path = std::getenv("PATH");
    ::unsetenv("PATH");
    const int losetup = isomount::run_program({"losetup", "--version"});
    const int path = isomount::run_program(
        {"sh", "-c", "test \"$PATH\" = /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
    const int missing = isomount::run_program({"no-such-tool-anywhere"});
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(losetup, 0);
    EXPECT_EQ(path, 0);
    EXPECT_EQ(missing, 127 << 8);
}

// A command that never ends is stopped at its time limit together with what it started, and
// the stop is named; one that ignores SIGTERM is killed. Its output so far is still read.
TEST_F(SpawnTest, ACommandThatNeverEndsIsStoppedWithItsProcessGroup) {
    sandbox::FakeTools tools;
    sandbox::write_file("/etc/isomount/config.xml",
                        "<?xml version=\"1.0\"?>\n<system_mgr><isomount><command_time_limit>1</command_time_limit>"
                        "</isomount></system_mgr>\n");
    ASSERT_EQ(isomount::platform::command_time_limit_s(), 1);
    struct Row {
        const char *what;
        const char *body;
        int signal;  // what ended it
    } rows[] = {
        {"waits", "echo partial; sleep 1000 & echo $! > /tmp/hung.child; wait", SIGTERM},
        {"ignores SIGTERM", "trap '' TERM; echo partial; sleep 1000 & echo $! > /tmp/hung.child; "
                            "while :; do wait; done", SIGKILL},
    };
    auto gone = [](const std::string &pid) {
        // A reaped process is gone; one whose parent died may stay a zombie of our PID namespace.
        // A signal is delivered as the process next runs: it is given a moment.
        for (int i = 0; i < 200; ++i) {
            const std::string stat = sandbox::read_file("/proc/" + pid + "/stat");
            const std::size_t close = stat.rfind(')');
            if (stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0)) return true;
            ::usleep(10 * 1000);
        }
        return false;
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        tools.add_script("hung", r.body);
        for (bool reading : {false, true}) {
            ::unlink("/tmp/hung.child");
            isomount::clear_last_error();
            const unsigned long stopped = isomount::commands_stopped();
            int status = 0;
            std::string out;
            if (reading) {
                Reading read(Argv{"hung"}, Stderr::own);
                ASSERT_TRUE(read);
                out = read_all(read.output());
                EXPECT_TRUE(read.stopped());
                status = read.finish();
            } else {
                status = isomount::run_program({"hung"});
            }
            if (reading) {
                // The wait status as waitpid gives it, and the output written before the stop.
                EXPECT_EQ(out, "partial\n");
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == r.signal) << status;
            } else {
                // As the shell reports a command killed by a signal.
                EXPECT_EQ(status, (128 + r.signal) << 8);
            }
            EXPECT_EQ(isomount::commands_stopped(), stopped + 1);
            EXPECT_STREQ(isomount::last_error(),
                         "hung did not end within its time limit of 1 second and was stopped, together with its "
                         "process group");
            const std::string child = sandbox::read_file("/tmp/hung.child");
            ASSERT_FALSE(child.empty());
            EXPECT_TRUE(gone(child.substr(0, child.find('\n')))) << child;
        }
    }
    // The shell line of the exported helpers too, with its wait status as system() gives it.
    const int shell = isomount::run_shell_command("sleep 1000");
    EXPECT_TRUE(WIFSIGNALED(shell) && WTERMSIG(shell) == SIGTERM) << shell;
    EXPECT_STREQ(isomount::last_error(),
                 "sleep 1000 did not end within its time limit of 1 second and was stopped, together with its "
                 "process group");
    EXPECT_EQ(isomount::run_shell_command("exit 3"), 3 << 8);
    // A command that ends in time is not stopped.
    const unsigned long stopped = isomount::commands_stopped();
    EXPECT_EQ(isomount::run_program({"sh", "-c", "sleep 0.2"}), 0);
    EXPECT_EQ(isomount::commands_stopped(), stopped);
}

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
        {"never ends", "/bin/sleep 1000", 0755,
         ISOMOUNT_SMB_NOT_UPDATED "cifsconf did not end within its time limit of 1 second and was stopped, "
                                  "together with its process group"},
    };
    sandbox::write_file("/etc/isomount/config.xml",
                        "<?xml version=\"1.0\"?>\n<system_mgr><isomount><command_time_limit>1</command_time_limit>"
                        "</isomount></system_mgr>\n");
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
