// Runs a program in a child of its own and reports its peak resident size and its wall time:
// memory is a property of the run, checked by the scale tests; time is only reported.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tool_support.hpp"

namespace tooltest {

struct MeasuredRun {
    ToolResult result;
    long peak_kb = -1;    // the largest resident size of the program (and what it waited for)
    double seconds = -1;  // wall time, for the record only
};

// Runs the shell command line `cmd` with its output in files of /tmp, so that wait4 reports the
// child's peak alone. A child starts with the resident size of this process at the fork as its
// peak: measure before holding large outputs.
inline MeasuredRun run_measured_command(const std::string &cmd) {
    const std::string line = "exec " + cmd + " >/tmp/.measured.out 2>/tmp/.measured.err";
    MeasuredRun run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
        run.result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.peak_kb = usage.ru_maxrss;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.result.out = sandbox::read_file("/tmp/.measured.out");
    run.result.err = sandbox::read_file("/tmp/.measured.err");
    return run;
}

inline MeasuredRun run_measured(const std::vector<std::string> &args) {
    std::string cmd = isoshare_command();
    for (const auto &a : args) cmd += " " + sh_quote(a);
    return run_measured_command(cmd);
}

// The resident size of this process now, in KB.
inline long resident_kb() {
    long pages = 0, resident = -1;
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    if (f != nullptr) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
        std::fclose(f);
    }
    return resident < 0 ? -1 : resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

inline bool measured_natively() {
#if defined(__SANITIZE_ADDRESS__)
    return false;  // the sanitizer's shadow memory is no part of the tool's
#else
    return std::string(ISOSHARE_LAUNCHER).empty();  // an emulator's memory is not the tool's
#endif
}

}  // namespace tooltest
