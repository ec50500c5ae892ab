// The restore of 100 and 1000 registered shares after a "reboot" (records stored, mount
// directories empty, nothing mounted), beside the floor: the same "mount -o loop IMAGE DIR 2>&1"
// command lines run one after another from one shell script. What the restore adds on top is its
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
#include "isomount.h"
#include "sandbox.hpp"
#include "store/store.hpp"

namespace {

constexpr const char *kFloorScript = "/tmp/restore-floor.sh";

template <std::size_t N>
void put(char (&field)[N], const std::string &text) {
    std::snprintf(field, N, "%s", text.c_str());
}

std::string share_name(int i) { return "share_" + std::to_string(i); }
std::string image_of(int i) { return "/mnt/HD/HD_a2/iso/" + share_name(i) + ".sqfs"; }
std::string dir_of(int i) { return "/mnt/isoMount/" + share_name(i); }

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

    auto *list = static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList)));
    auto *node = static_cast<isoMountNode *>(std::calloc(1, sizeof(isoMountNode)));
    bool ok = list != nullptr && node != nullptr;
    for (int i = 0; ok && i < shares; ++i) {
        std::memset(node, 0, sizeof *node);
        put(node->name, share_name(i));
        put(node->path, image_of(i));
        put(node->mount_path, dir_of(i));
        put(node->read_list, "#alice#,#@staff#");
        put(node->invalid_users, "#bob#");
        put(node->available, "yes");
        ok = Insert_isoMountNode(list, node) == 1 && ::mkdir(dir_of(i).c_str(), 0775) == 0;
    }
    std::free(node);
    if (list != nullptr) {
        if (ok) isomount::isoMount_commit(list);
        Free_isoMountList(list);
    }
    return ok;
}

// Takes every share's mount down again (the loop devices of "mount -o loop" go with them).
bool unmount_all(int shares) {
    bool ok = true;
    for (int i = 0; i < shares; ++i) ok = ::umount2(dir_of(i).c_str(), 0) == 0 && ok;
    return ok;
}

void BM_Restore(benchmark::State &state) {
    const int shares = static_cast<int>(state.range(0));
    if (!prepare(shares)) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        isoMountHealth *report = isoMount__restore(0, nullptr, nullptr);
        const bool all = report != nullptr && report->failed == 0 && report->problems == 0 && report->shares == shares;
        Free_isoMountHealth(report);
        state.PauseTiming();
        const bool down = unmount_all(shares);
        state.ResumeTiming();
        if (!all || !down) {
            state.SkipWithError("restore or unmount failed");
            break;
        }
    }
    sandbox::cleanup_mounts();
}

// The floor: the mount command lines one after another from one script. With `through_shell`,
// each line is handed to a shell of its own and its output read through a pipe, the way the
// library runs every command; the difference between the two floors is that hand-over alone.
void run_floor(benchmark::State &state, bool through_shell) {
    const int shares = static_cast<int>(state.range(0));
    if (!prepare(shares)) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::string script;
    for (int i = 0; i < shares; ++i) {
        const std::string line = "mount -o loop " + image_of(i) + " " + dir_of(i) + " 2>&1";
        script += through_shell ? "sh -c '" + line + "' | cat\n" : line + "\n";
    }
    sandbox::write_file(kFloorScript, script, 0755);
    const std::string run = std::string("sh ") + kFloorScript;
    for (auto _ : state) {
        std::fflush(nullptr);
        const bool ran = std::system(run.c_str()) == 0;
        state.PauseTiming();
        const bool down = unmount_all(shares);
        state.ResumeTiming();
        if (!ran || !down) {
            state.SkipWithError("floor script or unmount failed");
            break;
        }
    }
    sandbox::cleanup_mounts();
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

void BM_MountFloor(benchmark::State &state) { run_floor(state, false); }
void BM_ShellFloor(benchmark::State &state) { run_floor(state, true); }

}  // namespace

BENCHMARK(BM_HealthCheck)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MountFloor)->Arg(100)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShellFloor)->Arg(100)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Restore)->Arg(100)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
