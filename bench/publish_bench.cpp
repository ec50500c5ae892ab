// An add followed by a delete of one share with its publications: the real cifsconf publishing
// to a running smbd in a private network namespace, beside the floor of the same rounds
// (interleave.hpp: the counter "ratio" is the figure). The floor is the operations' command lines
// (add_delete.hpp) with, where each operation publishes, what any publication must at least do:
// a synchronous reload of smbd ("reload-config", then "ping"). With 1,000 and 10,000 other shares,
// the volumes on the sandbox's tmpfs or on ext4 images, and the shares on one volume or on both.
//
// Wall-clock time is what counts: the work is spread over this process, the commands, cifsconf,
// smbcontrol and smbd.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/samba/samba_server.hpp"
#include "add_delete.hpp"
#include "interleave.hpp"
#include "sandbox.hpp"

namespace {

constexpr const char *kFloorScript = "/tmp/publish-floor.sh";

bool in_private_network() {
    static const bool entered = samba_test::enter_private_network();
    return entered;
}

// range(0): other shares; range(1): 1 for ext4 volumes; range(2): 1 for shares on both volumes.
void BM_AddDeletePublishedOverFloor(benchmark::State &state) {
    const int others = static_cast<int>(state.range(0));
    samba_test::Server server;
    if (!in_private_network() ||
        !benchfx::make_add_delete_world(others, {.ext4 = state.range(1) != 0, .both = state.range(2) != 0})) {
        state.SkipWithError("set-up failed");
        sandbox::cleanup_mounts();
        return;
    }
    samba_test::use_real_cifsconf();
    ::setenv("ISOPLATFORM_LOG", "/dev/null", 1);
    if (!server.start({}) || sandbox::run("cifsconf >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "smbd: %s\n", server.why().c_str());
        state.SkipWithError("smbd or the first cifsconf failed");
        server.stop();
        sandbox::cleanup_mounts();
        return;
    }
    const std::string conf = samba_test::Server::kConf;
    const std::string reload = "smbcontrol -s " + conf + " smbd reload-config >/dev/null && smbcontrol -s " + conf +
                               " smbd ping >/dev/null";
    // The floor's exit status is its last command's, as in the library's own floor: checked here
    // once that the reload it stands on works.
    if (sandbox::run(reload) != 0) {
        state.SkipWithError("smbcontrol reload-config or ping failed");
        server.stop();
        sandbox::cleanup_mounts();
        return;
    }
    sandbox::write_file(kFloorScript, benchfx::floor_script(others, reload), 0755);
    const std::string run = std::string("sh ") + kFloorScript + " >/dev/null 2>&1";
    auto floor = [&] {
        std::fflush(nullptr);
        return std::system(run.c_str()) == 0;
    };
    benchfx::interleave(state, floor, benchfx::add_then_delete);
    server.stop();
    sandbox::cleanup_mounts();
}

}  // namespace

BENCHMARK(BM_AddDeletePublishedOverFloor)
    ->ArgNames({"others", "ext4", "both"})
    ->Args({1000, 0, 0})
    ->Args({10000, 0, 0})
    ->Args({1000, 1, 0})
    ->Args({10000, 1, 0})
    ->Args({10000, 0, 1})
    ->Args({10000, 1, 1})
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
