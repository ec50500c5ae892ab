// What publishing to Samba adds to a share operation. An add followed by a delete of one share,
// with 0, 100 and 1000 other shares registered, with the logging stand-in of cifsconf and with
// the real cifsconf and a running smbd (rendering every share, replacing the include file, reload
// and its answer) in the same rounds (interleave.hpp: the counter "ratio" is the figure); and the
// real cifsconf alone, as each operation runs it once, with and without an smbd to tell; and the
// real cifsconf against its floor, a synchronous reload of smbd (reload-config, then ping), in the
// same rounds.
//
// Wall-clock time is what counts: the work is spread over this process, cifsconf, smbcontrol and
// smbd.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/samba/samba_server.hpp"
#include "add_delete.hpp"
#include "interleave.hpp"
#include "isomount.h"
#include "sandbox.hpp"
#include "store/store.hpp"

namespace {

// The add+delete world with `others` registered shares; with `samba`, the real cifsconf first on
// PATH and smbd running.
bool prepare(int others, bool samba, samba_test::Server *server) {
    if (!benchfx::make_add_delete_world(others)) return false;
    if (!samba) return true;
    samba_test::use_real_cifsconf();
    ::setenv("ISOPLATFORM_LOG", "/dev/null", 1);
    if (!server->start({})) {
        std::fprintf(stderr, "smbd: %s\n", server->why().c_str());
        return false;
    }
    return sandbox::run("cifsconf") == 0;
}

bool in_private_network() {
    static const bool entered = samba_test::enter_private_network();
    return entered;
}

// The add+delete with the logging stand-in of cifsconf (the floor) and with the real cifsconf
// and smbd (the subject), interleaved round by round; PATH decides which cifsconf runs.
void BM_AddDeleteSambaOverLogging(benchmark::State &state) {
    samba_test::Server server;
    if (!in_private_network() || !prepare(static_cast<int>(state.range(0)), true, &server)) {
        state.SkipWithError("set-up failed");
        return;
    }
    const std::string real_path = std::getenv("PATH");
    sandbox::use_platform_commands();
    ::setenv("ISOPLATFORM_LOG", "/dev/null", 1);
    const std::string logging_path = std::getenv("PATH");
    auto with_path = [](const std::string &path) {
        return [path] {
            ::setenv("PATH", path.c_str(), 1);
            return benchfx::add_then_delete();
        };
    };
    benchfx::interleave(state, with_path(logging_path), with_path(real_path));
    server.stop();
    sandbox::cleanup_mounts();
}

// One run of cifsconf per iteration, each after a change: the include file is emptied first, so
// that every run renders, replaces the file and, with a server, reloads it.
void run_cifsconf_rounds(benchmark::State &state) {
    for (auto _ : state) {
        sandbox::write_file(samba_test::Server::kInclude, "");
        std::fflush(nullptr);
        if (std::system("cifsconf") != 0) {
            state.SkipWithError("cifsconf failed");
            break;
        }
    }
}

// The real cifsconf with a running smbd.
void BM_CifsconfRun(benchmark::State &state) {
    samba_test::Server server;
    if (!in_private_network() || !prepare(static_cast<int>(state.range(0)), true, &server)) {
        state.SkipWithError("set-up failed");
        return;
    }
    run_cifsconf_rounds(state);
    server.stop();
}

// The same without a server: cifsconf's own work (loading, rendering, replacing the file).
void BM_CifsconfRunWithoutSmbd(benchmark::State &state) {
    if (!prepare(static_cast<int>(state.range(0)), false, nullptr)) {
        state.SkipWithError("set-up failed");
        return;
    }
    samba_test::use_real_cifsconf();
    ::setenv("ISOPLATFORM_LOG", "/dev/null", 1);
    run_cifsconf_rounds(state);
}

// cifsconf (every share rendered into an emptied include, the include replaced, smbd reloaded
// and pinged) over what any publication must at least do: the same reload and ping of smbd.
void BM_CifsconfOverReload(benchmark::State &state) {
    samba_test::Server server;
    if (!in_private_network() || !prepare(static_cast<int>(state.range(0)), true, &server)) {
        state.SkipWithError("set-up failed");
        return;
    }
    const std::string conf = samba_test::Server::kConf;
    const std::string reload = "smbcontrol -s " + conf + " smbd reload-config >/dev/null && smbcontrol -s " + conf +
                               " smbd ping >/dev/null";
    benchfx::interleave(
        state, [&] { return std::system(reload.c_str()) == 0; },
        [] {
            sandbox::write_file(samba_test::Server::kInclude, "");
            std::fflush(nullptr);
            return std::system("cifsconf") == 0;
        });
    server.stop();
}

}  // namespace

BENCHMARK(BM_CifsconfOverReload)->Arg(1000)->Arg(10000)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddDeleteSambaOverLogging)->Arg(0)->Arg(100)->Arg(1000)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CifsconfRun)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CifsconfRunWithoutSmbd)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
