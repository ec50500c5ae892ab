// What publishing to Samba adds to a share operation. An add followed by a delete of one share,
// with 0, 100 and 1000 other shares registered, once with the logging stand-in of cifsconf and
// once with the real cifsconf and a running smbd (rendering every share, replacing the include
// file, reload and its answer); and the real cifsconf alone, as each operation runs it once, with
// and without an smbd to tell.
//
// Wall-clock time is what counts: the work is spread over this process, cifsconf, smbcontrol and
// smbd.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/ops/ops_world.hpp"
#include "../tests/samba/samba_server.hpp"
#include "isomount.h"
#include "sandbox.hpp"
#include "store/store.hpp"

namespace {

constexpr const char *kImage = "/mnt/HD/HD_a2/iso/disc.img";

template <std::size_t N>
void put(char (&field)[N], const std::string &text) {
    std::snprintf(field, N, "%s", text.c_str());
}

// A fresh sandbox world with the image on volume HD_a2 and `others` registered shares with
// access lists; with `samba`, the real cifsconf first on PATH and smbd running.
bool prepare(int others, bool samba, samba_test::Server *server) {
    if (!ops_test::make_world()) return false;
    ::setenv("ISOPLATFORM_LOG", "/dev/null", 1);
    sandbox::run("mkdir -p /mnt/HD/HD_a2/iso");
    sandbox::make_ext4_image(kImage, {{"hello.txt", "hello"}});
    auto *list = static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList)));
    auto *node = static_cast<isoMountNode *>(std::calloc(1, sizeof(isoMountNode)));
    if (list == nullptr || node == nullptr) {
        std::free(list);
        std::free(node);
        return false;
    }
    for (int i = 0; i < others; ++i) {
        const std::string name = "share_" + std::to_string(i);
        put(node->name, name);
        put(node->comment, "comment of " + name);
        put(node->path, "/mnt/HD/HD_a2/iso/" + name + ".iso");
        put(node->mount_path, "/mnt/isoMount/" + name);
        put(node->read_list, "#alice#,#@staff#");
        put(node->invalid_users, "#bob#");
        put(node->available, "yes");
        Insert_isoMountNode(list, node);
    }
    std::free(node);
    const bool complete = list->count == others;
    isomount::isoMount_commit(list);
    Free_isoMountList(list);
    if (!complete) return false;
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

void add_delete(benchmark::State &state, bool samba) {
    samba_test::Server server;
    if (!in_private_network() || !prepare(static_cast<int>(state.range(0)), samba, &server)) {
        state.SkipWithError("set-up failed");
        return;
    }
    auto *node = static_cast<isoMountNode *>(std::calloc(1, sizeof(isoMountNode)));
    for (auto _ : state) {
        std::memset(node, 0, sizeof *node);
        put(node->name, "disc");
        put(node->path, kImage);
        put(node->read_list, "#alice#");
        put(node->available, "yes");
        if (isoMount__addShare(node) != 1) {
            state.SkipWithError("add failed");
            break;
        }
        if (isoMount__delShare("disc") != 0) {
            state.SkipWithError("delete failed");
            break;
        }
    }
    std::free(node);
    server.stop();
    sandbox::cleanup_mounts();
}

void BM_AddDeleteLoggingCifsconf(benchmark::State &state) { add_delete(state, false); }
void BM_AddDeleteSambaCifsconf(benchmark::State &state) { add_delete(state, true); }

// One run of the real cifsconf after a change (the include file is emptied first, so every run
// renders, replaces the file and reloads smbd).
void BM_CifsconfRun(benchmark::State &state) {
    samba_test::Server server;
    if (!in_private_network() || !prepare(static_cast<int>(state.range(0)), true, &server)) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        sandbox::write_file(samba_test::Server::kInclude, "");
        std::fflush(nullptr);
        if (std::system("cifsconf") != 0) {
            state.SkipWithError("cifsconf failed");
            break;
        }
    }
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
    for (auto _ : state) {
        sandbox::write_file(samba_test::Server::kInclude, "");
        std::fflush(nullptr);
        if (std::system("cifsconf") != 0) {
            state.SkipWithError("cifsconf failed");
            break;
        }
    }
}

}  // namespace

BENCHMARK(BM_AddDeleteLoggingCifsconf)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AddDeleteSambaCifsconf)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CifsconfRun)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CifsconfRunWithoutSmbd)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
