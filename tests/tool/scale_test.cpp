// Memory of the commands at thousands of shares: a command that reads or changes one share must
// not hold every share as a full record. Peak memory is a property of the run, not a timing.
#include <algorithm>
#include <cstdio>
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

// The resident size of this process now, in KB.
long resident_kb() {
    long pages = 0, resident = -1;
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    if (f != nullptr) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
        std::fclose(f);
    }
    return resident < 0 ? -1 : resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

bool measured_natively() {
#if defined(__SANITIZE_ADDRESS__)
    return false;  // the sanitizer's shadow memory is no part of the tool's
#else
    return std::string(ISOSHARE_LAUNCHER).empty();  // an emulator's memory is not the tool's
#endif
}

// `count` shares on the first volume, none of whose images exists.
void plant(int count) {
    std::vector<sharefx::Share> planted;
    for (int i = 0; i < count; ++i) {
        sharefx::Share s;
        s.name = "share" + std::to_string(i);
        s.path = "/mnt/HD/HD_a2/iso/disc" + std::to_string(i) + ".img";
        s.comment = "planted share " + std::to_string(i);
        s.read_list = "#alice#,#@discs#";
        planted.push_back(s);
    }
    sandbox::write_file(kConfigA, sharefx::config_xml(planted));
}

using ScaleTest = ToolTest;

TEST_F(ScaleTest, ListAddAndDeleteAtTenThousandSharesStayWithinTheirMemory) {
    constexpr int kShares = 10000;
    // The listing for scripts is written share by share, laid out as the whole document would be.
    const auto expect_whole_document = [](const ToolResult &r) {
        EXPECT_EQ(r.out, parse_json(r).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    };
    expect_whole_document(isoshare({"list", "--json"}));
    plant(kShares);
    const long budget_kb = 16 * 1024 + kShares + 1;

    // A child starts with the resident size of this process at the fork as its peak, so every
    // command is measured before this process holds the outputs it checks.
    const long self_kb = resident_kb();
    MeasuredRun list = run_measured({"list"});
    MeasuredRun json = run_measured({"list", "--json"});
    MeasuredRun add = run_measured({"add", "disc", kImage});
    MeasuredRun taken = run_measured({"add", "share42", kImage});
    MeasuredRun del = run_measured({"delete", "disc"});

    ASSERT_EQ(list.result.status, 0) << list.result;
    EXPECT_EQ(std::count(list.result.out.begin(), list.result.out.end(), '\n'), kShares + 1);
    EXPECT_NE(list.result.out.find("\nshare9999 "), std::string::npos);
    ASSERT_EQ(json.result.status, 0) << json.result;
    expect_whole_document(json.result);
    ASSERT_EQ(add.result.status, 0) << add.result;
    EXPECT_EQ(add.result.out, "added share 'disc': '/mnt/HD/HD_a2/iso/disc.img' mounted on '/mnt/isoMount/disc'\n");
    EXPECT_EQ(taken.result.status, 1) << taken.result;
    EXPECT_EQ(taken.result.err, "isoshare add: a share named 'share42' exists already (on /mnt/HD/HD_a2)\n");
    ASSERT_EQ(del.result.status, 0) << del.result;
    EXPECT_EQ(shares().size(), static_cast<std::size_t>(kShares));

    if (!measured_natively()) GTEST_SKIP() << "peak memory is measured only for a native build without sanitizers";
    // Far below the budget, or the measure would say nothing of the tool.
    ASSERT_GT(self_kb, 0);
    ASSERT_LT(self_kb, budget_kb / 2) << "this test's own resident size";
    for (const auto &[what, run] : {std::pair{"list", &list}, std::pair{"list --json", &json}, std::pair{"add", &add}, std::pair{"taken add", &taken},
                                    std::pair{"delete", &del}}) {
        EXPECT_GT(run->peak_kb, 0) << what;
        EXPECT_LE(run->peak_kb, budget_kb) << what << ": peak " << run->peak_kb << " KB";
    }
}

// A health report of one fixed-size entry per share outgrows the device's memory long before the
// shares do: status and restore refuse with the reason instead of being killed for it.
TEST_F(ScaleTest, StatusAndRestoreRefuseAReportTooLargeForTheDevice) {
    add("disc");
    ASSERT_EQ(sandbox::run("umount /mnt/isoMount/disc"), 0);
    const std::string planted_config = [] {
        plant(21000);  // 21,000 entries of 12,816 bytes: more than 256 MB
        return sandbox::read_file(kConfigA);
    }();
    for (const std::string command : {"status", "restore"}) {
        ToolResult r = isoshare({command});
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.err, "isoshare " + command +
                             ": there are 21000 shares: their health report would take 257 MB (12816 bytes a share), "
                             "more than the 256 MB this tool asks of the device; nothing was " +
                             (command == "status" ? "checked" : "restored") + "\n")
            << r;
        EXPECT_EQ(r.out, "") << r;
    }
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/disc"));
    EXPECT_EQ(sandbox::read_file(kConfigA), planted_config);
}

}  // namespace
}  // namespace tooltest
