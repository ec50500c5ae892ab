// Memory of the commands at thousands of shares: a command that reads or changes one share must
// not hold every share as a full record. Peak memory is a property of the run, not a timing.
#include <algorithm>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "share_fixtures.hpp"
#include "tool_support.hpp"

namespace tooltest {
namespace {

constexpr const char *kConfigA = "/mnt/HD/HD_a2/.systemfile/.iso_mount_merge.xml";

struct MeasuredRun {
    ToolResult result;
    long peak_kb = -1;  // the largest resident size of the tool (and what it waited for)
};

// Runs the tool in a child of its own, so that wait4 reports that child's peak alone.
MeasuredRun run_measured(const std::vector<std::string> &args) {
    std::string cmd = "exec " + isoshare_command();
    for (const auto &a : args) cmd += " " + sh_quote(a);
    cmd += " >/tmp/.isoshare.out 2>/tmp/.isoshare.err";
    MeasuredRun run;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
        run.result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.peak_kb = usage.ru_maxrss;
    }
    run.result.out = sandbox::read_file("/tmp/.isoshare.out");
    run.result.err = sandbox::read_file("/tmp/.isoshare.err");
    return run;
}

bool measured_natively() {
#if defined(__SANITIZE_ADDRESS__)
    return false;  // the sanitizer's shadow memory is no part of the tool's
#else
    return std::string(ISOSHARE_LAUNCHER).empty();  // an emulator's memory is not the tool's
#endif
}

using ScaleTest = ToolTest;

TEST_F(ScaleTest, ListAddAndDeleteAtTenThousandSharesStayWithinTheirMemory) {
    constexpr int kShares = 10000;
    std::vector<sharefx::Share> planted;
    for (int i = 0; i < kShares; ++i) {
        sharefx::Share s;
        s.name = "share" + std::to_string(i);
        s.path = "/mnt/HD/HD_a2/iso/disc" + std::to_string(i) + ".img";
        s.comment = "planted share " + std::to_string(i);
        s.read_list = "#alice#,#@discs#";
        planted.push_back(s);
    }
    sandbox::write_file(kConfigA, sharefx::config_xml(planted));
    const long budget_kb = 16 * 1024 + kShares + 1;

    MeasuredRun list = run_measured({"list"});
    ASSERT_EQ(list.result.status, 0) << list.result;
    EXPECT_EQ(std::count(list.result.out.begin(), list.result.out.end(), '\n'), kShares + 1);
    EXPECT_NE(list.result.out.find("\nshare9999 "), std::string::npos);

    MeasuredRun add = run_measured({"add", "disc", kImage});
    ASSERT_EQ(add.result.status, 0) << add.result;
    EXPECT_EQ(add.result.out, "added share 'disc': '/mnt/HD/HD_a2/iso/disc.img' mounted on '/mnt/isoMount/disc'\n");

    MeasuredRun taken = run_measured({"add", "share42", kImage});
    EXPECT_EQ(taken.result.status, 1) << taken.result;
    EXPECT_EQ(taken.result.err, "isoshare add: a share named 'share42' exists already\n");

    MeasuredRun del = run_measured({"delete", "disc"});
    ASSERT_EQ(del.result.status, 0) << del.result;
    EXPECT_EQ(shares().size(), static_cast<std::size_t>(kShares));

    if (!measured_natively()) GTEST_SKIP() << "peak memory is measured only for a native build without sanitizers";
    for (const auto &[what, run] : {std::pair{"list", &list}, std::pair{"add", &add}, std::pair{"taken add", &taken},
                                    std::pair{"delete", &del}}) {
        EXPECT_GT(run->peak_kb, 0) << what;
        EXPECT_LE(run->peak_kb, budget_kb) << what << ": peak " << run->peak_kb << " KB";
    }
}

}  // namespace
}  // namespace tooltest
