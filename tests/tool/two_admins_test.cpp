// Two administrators change one share at the same moment, each a different setting, with real
// isoshare processes racing: every change a command reports done must be in the stored record at
// the end. A tool that loads the share first and hands a whole record back would put back what
// the other one changed in between.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "isomount.h"
#include "share_fixtures.hpp"
#include "tool_support.hpp"

extern char **environ;

namespace tooltest {
namespace {

constexpr int kRounds = 40;

// One setting an administrator changes: the command line of round `r`, and whether the stored
// record holds that round's change.
struct Setting {
    const char *name;
    std::function<std::vector<std::string>(int r)> args;
    std::function<bool(const isoMountShareView &s, int r)> stored;
    unsigned fields = 0;  // the access lists it changes: kRead, kDeny
};

constexpr unsigned kRead = 1, kDeny = 2;

const std::vector<Setting> &settings() {
    static const std::vector<Setting> table = {
        {"comment",
         [](int r) { return std::vector<std::string>{"modify", "disc", "--comment", "c" + std::to_string(r)}; },
         [](const isoMountShareView &s, int r) { return s.comment == "c" + std::to_string(r); }},
        {"read-list", [](int) { return std::vector<std::string>{"modify", "disc", "--read-list", "#alice#"}; },
         [](const isoMountShareView &s, int) { return std::string(s.read_list) == "#alice#"; }, kRead},
        {"invalid-users", [](int) { return std::vector<std::string>{"modify", "disc", "--invalid-users", "#bob#"}; },
         [](const isoMountShareView &s, int) { return std::string(s.invalid_users) == "#nobody#,#bob#"; }, kDeny},
        {"remote", [](int) { return std::vector<std::string>{"remote", "disc", "on"}; },
         [](const isoMountShareView &s, int) { return s.remote_access == 1; }},
        {"available", [](int) { return std::vector<std::string>{"modify", "disc", "--available", "no"}; },
         [](const isoMountShareView &s, int) { return std::string(s.available) == "no"; }},
        {"locked", [](int) { return std::vector<std::string>{"modify", "disc", "--locked", "1"}; },
         [](const isoMountShareView &s, int) { return s.share_access_locked == 1; }},
        {"media-flag",
         [](int r) { return std::vector<std::string>{"modify", "disc", "--media-flag", std::to_string(r + 1)}; },
         [](const isoMountShareView &s, int r) { return s.media_flag == r + 1; }},
        {"public", [](int) { return std::vector<std::string>{"public", "disc"}; },
         [](const isoMountShareView &s, int) { return s.read_list[0] == '\0' && s.invalid_users[0] == '\0'; },
         kRead | kDeny},
    };
    return table;
}

// Every pair of settings that change different fields (two changes of one access list cannot
// both stay: the public switch empties both lists).
std::vector<std::pair<int, int>> pairs() {
    std::vector<std::pair<int, int>> out;
    const auto &s = settings();
    for (int a = 0; a < static_cast<int>(s.size()); ++a)
        for (int b = a + 1; b < static_cast<int>(s.size()); ++b)
            if ((s[a].fields & s[b].fields) == 0) out.emplace_back(a, b);
    return out;
}

// Starts isoshare with `args` (its output into `log`); the process id.
pid_t start(const std::vector<std::string> &args, const std::string &log) {
    std::string cmd = isoshare_command();
    for (const std::string &a : args) cmd += " " + sh_quote(a);
    cmd += " >" + log + " 2>&1";
    const char *argv[] = {"sh", "-c", cmd.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) return -1;
    return pid;
}

int finish(pid_t pid) {
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class TwoAdmins : public ToolTest, public ::testing::WithParamInterface<std::pair<int, int>> {
  protected:
    // The share as every round starts: every setting other than what a round changes.
    void reset() {
        isoMountNode base {};
        sharefx::put(base.name, "disc");
        sharefx::put(base.comment, "base");
        sharefx::put(base.read_list, "#bob#");
        sharefx::put(base.available, "yes");
        ASSERT_EQ(isoMount__modShare(&base), 1) << isoMount_last_error();
    }
};

TEST_P(TwoAdmins, EveryReportedChangeIsStored) {
    const Setting &first = settings()[GetParam().first];
    const Setting &second = settings()[GetParam().second];
    add("disc");
    int both_done = 0;
    for (int r = 0; r < kRounds; ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        reset();
        const pid_t a = start(first.args(r), "/run/admin-a.log");
        const pid_t b = start(second.args(r), "/run/admin-b.log");
        const int ra = finish(a), rb = finish(b);
        EXPECT_EQ(ra, 0) << sandbox::read_file("/run/admin-a.log");
        EXPECT_EQ(rb, 0) << sandbox::read_file("/run/admin-b.log");
        isoMountShares *shares = isoMount_shares_open();
        ASSERT_NE(shares, nullptr);
        const isoMountShareView *s = isoMount_shares_find(shares, "disc");
        ASSERT_NE(s, nullptr);
        if (ra == 0) {
            EXPECT_TRUE(first.stored(*s, r)) << first.name << " reported done but is not stored";
        }
        if (rb == 0) {
            EXPECT_TRUE(second.stored(*s, r)) << second.name << " reported done but is not stored";
        }
        both_done += ra == 0 && rb == 0 ? 1 : 0;
        isoMount_shares_close(shares);
    }
    // The race was run: both administrators got through in most rounds.
    EXPECT_GT(both_done, kRounds / 2);
}

INSTANTIATE_TEST_SUITE_P(Pairs, TwoAdmins, ::testing::ValuesIn(pairs()),
                         [](const ::testing::TestParamInfo<std::pair<int, int>> &info) {
                             std::string n = std::string(settings()[info.param.first].name) + "_and_" +
                                             settings()[info.param.second].name;
                             for (char &c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

}  // namespace
}  // namespace tooltest
