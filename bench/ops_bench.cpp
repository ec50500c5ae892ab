// An add followed by a delete of one share, with 0 and with 1000 other shares registered, beside
// the floor: the same command lines that the two operations run (mkdir, the loop mount, sync,
// the service commands, fuser, umount, rm), one after another from a shell script on the same
// image. What the library adds on top of the floor is its own load, check and commit of every
// share, twice per round.
//
// Wall-clock time is what counts: almost all of it is spent in the commands, not in this process.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "../tests/ops/ops_world.hpp"
#include "isomount.h"
#include "sandbox.hpp"
#include "store/store.hpp"

namespace {

constexpr const char *kImage = "/mnt/HD/HD_a2/iso/disc.img";
constexpr const char *kDir = "/mnt/isoMount/disc";
constexpr const char *kFloorScript = "/tmp/ops-floor.sh";

template <std::size_t N>
void put(char (&field)[N], const std::string &text) {
    std::snprintf(field, N, "%s", text.c_str());
}

// A fresh sandbox world with the image on volume HD_a2 and `others` registered shares (with access
// lists, as real shares have them) stored in the volume's configuration.
bool prepare(int others) {
    if (!ops_test::make_world()) return false;
    // The stand-ins append a line per call; the log is not needed here.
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
    return complete;
}

void BM_AddDelete(benchmark::State &state) {
    const int others = static_cast<int>(state.range(0));
    if (!prepare(others)) {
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
    sandbox::cleanup_mounts();
}

void BM_CommandFloor(benchmark::State &state) {
    const int others = static_cast<int>(state.range(0));
    if (!prepare(others)) {
        state.SkipWithError("set-up failed");
        return;
    }
    const std::string add_count = std::to_string(others + 1), del_count = std::to_string(others);
    const std::string script = std::string("mkdir ") + kDir + "\n" +
                               "mount -o loop " + kImage + " " + kDir + " 2>&1\n" +
                               "sync\n"
                               "usagestat --iso-share-num " + add_count + "\n" +
                               "cifsconf\n"
                               "atalkconf\n"
                               "fuser -vmk " + kDir + "\n" +
                               "umount -f " + kDir + " 2>&1\n" +
                               "rm -rf " + kDir + " \n" +
                               "mediactl -c\n"
                               "sync\n"
                               "usagestat --iso-share-num " + del_count + "\n" +
                               "cifsconf\n"
                               "atalkconf\n";
    sandbox::write_file(kFloorScript, script, 0755);
    const std::string run = std::string("sh ") + kFloorScript;
    for (auto _ : state) {
        std::fflush(nullptr);
        if (std::system(run.c_str()) != 0) {
            state.SkipWithError("floor script failed");
            break;
        }
    }
    sandbox::cleanup_mounts();
}

// Where the library's own time goes: one load of every share, one commit of them, and the bare
// libxml2 parse of the same configuration file that the load reads.
void BM_Load(benchmark::State &state) {
    if (!prepare(static_cast<int>(state.range(0)))) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) Free_isoMountList(isoMount__getInfo());
}

void BM_Commit(benchmark::State &state) {
    if (!prepare(static_cast<int>(state.range(0)))) {
        state.SkipWithError("set-up failed");
        return;
    }
    isoMountList *list = isoMount__getInfo();
    for (auto _ : state) isomount::isoMount_commit(list);
    Free_isoMountList(list);
}

void BM_BareParse(benchmark::State &state) {
    if (!prepare(static_cast<int>(state.range(0)))) {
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

BENCHMARK(BM_CommandFloor)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_AddDelete)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Load)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Commit)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareParse)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
