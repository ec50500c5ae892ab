// An add followed by a delete of one share, with 0, 1000, 5000 and 10000 other shares registered
// (on HD_a2, or the last also spread over both volumes), beside
// the floor: the same command lines that the two operations run (mkdir, the loop mount, sync,
// the service commands, fuser, umount, rm), one after another from a shell script on the same
// image, in the same rounds (interleave.hpp: the counter "ratio" is the figure). What the library
// adds on top of the floor is its own load, check and commit of every share, twice per round.
//
// Wall-clock time is what counts: almost all of it is spent in the commands, not in this process.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "registry/registry.hpp"
#include "add_delete.hpp"
#include "interleave.hpp"
#include "isomount.h"
#include "sandbox.hpp"
#include "store/share_table.hpp"
#include "store/store.hpp"

namespace {

constexpr const char *kFloorScript = "/tmp/ops-floor.sh";

// The add+delete and its floor, interleaved round by round.
void BM_AddDeleteOverFloor(benchmark::State &state) {
    const int others = static_cast<int>(state.range(0));
    if (!benchfx::make_add_delete_world(others, {.both = state.range(1) != 0})) {
        state.SkipWithError("set-up failed");
        return;
    }
    const std::string script = benchfx::floor_script(others, "cifsconf");
    sandbox::write_file(kFloorScript, script, 0755);
    const std::string run = std::string("sh ") + kFloorScript + " >/dev/null 2>&1";
    auto floor = [&] {
        std::fflush(nullptr);
        return std::system(run.c_str()) == 0;
    };
    benchfx::interleave(state, floor, benchfx::add_then_delete);
    sandbox::cleanup_mounts();
}

// The add+delete alone, for a profiler: the floor's commands would only add noise to its samples.
void BM_AddDelete(benchmark::State &state) {
    if (!benchfx::make_add_delete_world(static_cast<int>(state.range(0)))) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state)
        if (!benchfx::add_then_delete()) {
            state.SkipWithError("add or delete failed");
            break;
        }
    sandbox::cleanup_mounts();
}

// Where the library's own time goes: one load of every share, one commit of them, and the bare
// libxml2 parse of the same configuration file that the load reads.
void BM_Load(benchmark::State &state) {
    if (!benchfx::make_add_delete_world(static_cast<int>(state.range(0)))) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) Free_isoMountList(isoMount__getInfo());
}

void BM_Commit(benchmark::State &state) {
    if (!benchfx::make_add_delete_world(static_cast<int>(state.range(0)))) {
        state.SkipWithError("set-up failed");
        return;
    }
    isoMountList *list = isoMount__getInfo();
    for (auto _ : state) isomount::isoMount_commit(list);
    Free_isoMountList(list);
}

// The same two steps as the share operations take them: into and out of the collection of shares.
void BM_LoadShares(benchmark::State &state) {
    if (!benchfx::make_add_delete_world(static_cast<int>(state.range(0)))) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        isomount::ShareTable table;
        if (!isomount::load_shares(&table)) state.SkipWithError("load failed");
    }
}

void BM_CommitShares(benchmark::State &state) {
    if (!benchfx::make_add_delete_world(static_cast<int>(state.range(0)))) {
        state.SkipWithError("set-up failed");
        return;
    }
    isomount::ShareTable table;
    if (!isomount::load_shares(&table)) state.SkipWithError("load failed");
    for (auto _ : state) isomount::commit_shares(table);
}

// A commit that stores: one share's comment changes every round, so each volume's file is
// written, handed to the hidden-data store and read back.
void BM_CommitChanged(benchmark::State &state) {
    if (!benchfx::make_add_delete_world(static_cast<int>(state.range(0)))) {
        state.SkipWithError("set-up failed");
        return;
    }
    isomount::ShareTable table;
    if (!isomount::load_shares(&table) || table.size() == 0) state.SkipWithError("load failed");
    int round = 0;
    for (auto _ : state) {
        table.shares().front().comment = "round " + std::to_string(++round);
        if (!isomount::commit_shares(table)) state.SkipWithError("commit failed");
    }
}

void BM_BareParse(benchmark::State &state) {
    if (!benchfx::make_add_delete_world(static_cast<int>(state.range(0)))) {
        state.SkipWithError("set-up failed");
        return;
    }
    const char *file = "/mnt/HD/HD_a2/.systemfile/.iso_mount_merge.xml";
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadFile(file, nullptr, XML_PARSE_NOBLANKS | XML_PARSE_NODICT);
        if (doc == nullptr) {
            state.SkipWithError("parse failed");
            break;
        }
        xmlFreeDoc(doc);
    }
}

}  // namespace

// range(1): 1 for the other shares spread over both volumes (the commit then leaves the file of
// the volume that the change does not touch alone).
BENCHMARK(BM_AddDeleteOverFloor)->ArgNames({"others", "both"})->Args({0, 0})->Args({1000, 0})->Args({5000, 0})->Args({10000, 0})->Args({10000, 1})->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddDelete)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Load)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Commit)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadShares)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommitShares)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommitChanged)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareParse)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
