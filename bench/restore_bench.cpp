// The restore of 100 and 1000 registered shares after a "reboot" (records stored, mount
// directories empty, nothing mounted), beside the floor: the same "mount -o loop IMAGE DIR 2>&1"
// command lines run one after another from one shell script, in the same rounds (interleave.hpp:
// the counter "ratio" is the figure). What the restore adds on top is its
// own bookkeeping: one load of every share, the health check against the kernel's mount table,
// and the checks of the verified mount before and after each mount command.
//
// Each image is its own small squashfs file, so every share takes a loop device of its own, as on
// the device. Between rounds every mount is taken down again, outside the timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

#include "../tests/ops/ops_world.hpp"
#include "interleave.hpp"
#include "isomount.h"
#include "registered_shares.hpp"
#include "sandbox.hpp"
#include "store/store.hpp"

namespace {

constexpr const char *kFloorScript = "/tmp/restore-floor.sh";

std::string image_of(int i) { return "/mnt/HD/HD_a2/iso/" + sharefx::registered_name(i) + ".sqfs"; }

// A fresh world with `shares` registered shares, each with its own image and an empty mount
// directory: the state a reboot leaves.
bool prepare(int shares) {
    if (!ops_test::make_world()) return false;
    ::setenv("ISOPLATFORM_LOG", "/dev/null", 1);
    sandbox::run("mkdir -p /mnt/HD/HD_a2/iso");
    const std::string first = sandbox::make_squashfs_image(image_of(0), {{"hello.txt", "hello"}});
    std::string copies = "cd /mnt/HD/HD_a2/iso";
    for (int i = 1; i < shares; ++i) copies += " && cp " + first + " " + image_of(i);
    if (sandbox::run(copies) != 0) return false;
    for (int i = 0; i < shares; ++i) {
        if (::mkdir(sharefx::registered_dir(i).c_str(), 0775) != 0) return false;
    }
    return sharefx::store_registered_shares(shares, image_of);
}

// Takes every share's mount down again (the loop devices of "mount -o loop" go with them).
bool unmount_all(int shares) {
    bool ok = true;
    for (int i = 0; i < shares; ++i) ok = ::umount2(sharefx::registered_dir(i).c_str(), 0) == 0 && ok;
    return ok;
}

// The mount command lines one after another from one script. With `through_shell`, each line is
// handed to a shell of its own and its output read through a pipe, the way the library runs every
// command; the difference between the two is that hand-over alone.
std::string floor_command(int shares, bool through_shell) {
    std::string script;
    for (int i = 0; i < shares; ++i) {
        const std::string line = "mount -o loop " + image_of(i) + " " + sharefx::registered_dir(i) + " 2>&1";
        script += through_shell ? "sh -c '" + line + "' | cat\n" : line + "\n";
    }
    const std::string file = std::string(kFloorScript) + (through_shell ? ".shell" : ".plain");
    sandbox::write_file(file, script, 0755);
    return "sh " + file + " >/dev/null";
}

// Runs a subject against the plain mount script in the same rounds; every mount is taken down
// after each step, outside the timing.
template <class Subject>
void over_mount_floor(benchmark::State &state, Subject &&subject) {
    const int shares = static_cast<int>(state.range(0));
    if (!prepare(shares)) {
        state.SkipWithError("set-up failed");
        return;
    }
    const std::string floor_run = floor_command(shares, false);
    auto floor = [&] {
        std::fflush(nullptr);
        return std::system(floor_run.c_str()) == 0;
    };
    benchfx::interleave(state, floor, [&] { return subject(shares); }, [&] { return unmount_all(shares); });
    sandbox::cleanup_mounts();
}

void BM_RestoreOverMountFloor(benchmark::State &state) {
    over_mount_floor(state, [](int shares) {
        isoMountHealth *report = isoMount__restore(0, nullptr, nullptr);
        const bool all = report != nullptr && report->failed == 0 && report->problems == 0 && report->shares == shares;
        Free_isoMountHealth(report);
        return all;
    });
}

// The shell floor against the plain one: what handing each command to a shell costs.
void BM_ShellFloorOverMountFloor(benchmark::State &state) {
    std::string run;
    over_mount_floor(state, [&run](int shares) {
        if (run.empty()) run = floor_command(shares, true);
        std::fflush(nullptr);
        return std::system(run.c_str()) == 0;
    });
}

// Where the restore's own time goes before its first mount: the load of every share and the
// comparison with the mount table.
void BM_HealthCheck(benchmark::State &state) {
    if (!prepare(static_cast<int>(state.range(0)))) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) Free_isoMountHealth(isoMount__healthCheck());
}

}  // namespace

BENCHMARK(BM_HealthCheck)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestoreOverMountFloor)->Arg(100)->Arg(1000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShellFloorOverMountFloor)->Arg(100)->Arg(1000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
