// Loading and committing 100 to 10000 shares spread over the four volumes, each subject beside
// its floor in the same rounds (interleave.hpp: the counter "ratio" is the figure).
//
// Run: build/<dir>/bench/bench_store
// Figures: BM_Load*OverParse is the load against a bare libxml2 parse of the same four files;
// compare it across the share counts for the growth. BM_InsertOverFloor is a list built with
// Insert_isoMountNode (whose name check walks the list) against the same records linked without
// any check. BM_PlainReadOverTree is the plain-form reader against libxml2's tree on one volume's
// file. BM_Commit includes one "sync" (a no-op script on PATH here, so that the figure is ours and
// not the host disks').
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include <libxml/parser.h>

#include "interleave.hpp"
#include "isomount.h"
#include "sandbox.hpp"
#include "registry/registry.hpp"
#include "store/config_file.hpp"
#include "store/plain_config.hpp"
#include "store/store.hpp"

namespace {

const char *const kVolumes[] = {"HD_a2", "HD_b2", "HD_c2", "HD_d2"};

struct ListDeleter {
    void operator()(isoMountList *l) const { Free_isoMountList(l); }
};
using ListPtr = std::unique_ptr<isoMountList, ListDeleter>;

// Share i, on volume i % 4; with typical access lists or empty ones.
void fill_share(isoMountNode *node, int i, bool typical_lists) {
    std::memset(node, 0, sizeof *node);
    std::snprintf(node->name, sizeof node->name, "share_%05d", i);
    std::snprintf(node->comment, sizeof node->comment, "disc image number %d", i);
    std::snprintf(node->path, sizeof node->path, "/mnt/HD/%s/iso/images/disc_%05d.iso", kVolumes[i % 4], i);
    std::snprintf(node->mount_path, sizeof node->mount_path, "/mnt/isoMount/share_%05d", i);
    if (typical_lists) {
        std::snprintf(node->read_list, sizeof node->read_list, "#alice#,#carol#,#@staff#");
        std::snprintf(node->invalid_users, sizeof node->invalid_users, "#bob#");
    }
    node->remote_access = 1;
    std::snprintf(node->available, sizeof node->available, "yes");
}

// `n` shares 0 to n - 1.
ListPtr make_shares(int n, bool typical_lists) {
    ListPtr list(static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList))));
    auto node = std::make_unique<isoMountNode>();
    for (int i = 0; i < n; ++i) {
        fill_share(node.get(), i, typical_lists);
        Insert_isoMountNode(list.get(), node.get());
    }
    return list;
}

// A sandbox with four volumes whose stored configurations hold `n` shares; a no-op "sync".
std::unique_ptr<sandbox::FakeTools> prepare(int n, bool typical_lists) {
    sandbox::reset();
    sandbox::set_users({{"alice", 1000}, {"bob", 1001}, {"carol", 1002}});
    sandbox::set_groups({{"staff", 100, {"alice", "carol"}}});
    sandbox::set_shared_name({"Volume_1 = HD_a2", "Volume_2 = HD_b2", "Volume_3 = HD_c2", "Volume_4 = HD_d2"});
    for (const char *v : kVolumes) sandbox::make_volume(v);
    auto tools = std::make_unique<sandbox::FakeTools>();
    tools->add_script("sync", "exit 0");
    ListPtr list = make_shares(n, typical_lists);
    isomount::isoMount_commit(list.get());
    return tools;
}

// A parsed tree, kept from being optimised away, freed; false for none.
bool take_tree(xmlDocPtr doc) {
    if (doc == nullptr) return false;
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
    return true;
}

void load_over_parse(benchmark::State &state, bool typical_lists) {
    const int n = static_cast<int>(state.range(0));
    auto tools = prepare(n, typical_lists);
    std::string files[4];
    for (int i = 0; i < 4; ++i) files[i] = std::string("/mnt/HD/") + kVolumes[i] + "/.systemfile/.iso_mount_merge.xml";
    auto parse = [&] {
        for (const auto &f : files) {
            if (!take_tree(xmlReadFile(f.c_str(), nullptr, XML_PARSE_NOBLANKS | XML_PARSE_NODICT))) return false;
        }
        return true;
    };
    auto load = [n] {
        ListPtr list(isoMount__getInfo());
        benchmark::DoNotOptimize(list.get());
        return list && list->count == n;
    };
    benchfx::interleave(state, parse, load);
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_LoadEmptyListsOverParse(benchmark::State &state) { load_over_parse(state, false); }
void BM_LoadTypicalListsOverParse(benchmark::State &state) { load_over_parse(state, true); }

void BM_Commit(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    auto tools = prepare(n, false);
    ListPtr list = make_shares(n, false);
    for (auto _ : state) isomount::isoMount_commit(list.get());
    state.SetItemsProcessed(state.iterations() * n);
}

// Building the list with Insert_isoMountNode, whose duplicate-name check walks the list for every
// share, against the same records allocated, copied and linked at the tail with no name check.
void BM_InsertOverFloor(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    auto node = std::make_unique<isoMountNode>();
    auto linked = [&] {
        ListPtr list(static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList))));
        for (int i = 0; i < n; ++i) {
            fill_share(node.get(), i, false);
            auto *rec = static_cast<isoMountNode *>(std::calloc(1, sizeof(isoMountNode)));
            if (rec == nullptr) return false;
            std::memcpy(rec, node.get(), sizeof *rec);
            if (list->count == 0) list->head = rec; else list->tail->next = rec;
            list->tail = rec;
            ++list->count;
        }
        benchmark::DoNotOptimize(list->count);
        return true;
    };
    auto inserted = [n] {
        ListPtr list = make_shares(n, false);
        benchmark::DoNotOptimize(list->count);
        return list->count == n;
    };
    benchfx::interleave(state, linked, inserted);
    state.SetItemsProcessed(state.iterations() * n);
}

// The merge's numbered names: `n` records that all carry one name, inserted in merge mode, so the
// k-th becomes disc_<k+1> after every lower number was tried. Its floor is the subject of
// BM_InsertOverFloor at the same count (distinct names, no numbering). These are the exported
// insert's figures, whose checks walk the caller's list; BM_MergeReadOverRead is the merge's own
// read, which keeps the names of its list while it reads. The always-printed merge lines go to /dev/null.
void BM_MergeNumbering(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    auto node = std::make_unique<isoMountNode>();
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, 1);
    isoMerge_flag = 1;
    for (auto _ : state) {
        ListPtr list(static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList))));
        for (int i = 0; i < n; ++i) {
            std::memset(node.get(), 0, sizeof *node);
            std::snprintf(node->name, sizeof node->name, "disc");
            std::snprintf(node->path, sizeof node->path, "/mnt/HD/HD_a2/iso/disc_%05d.iso", i);
            Insert_isoMountNode(list.get(), node.get());
        }
        if (list->count != n) {
            state.SkipWithError("a numbered record was not inserted");
            break;
        }
        std::fflush(stdout);
    }
    isoMerge_flag = 0;
    ::dup2(saved, 1);
    ::close(saved);
    ::close(null_fd);
    state.SetItemsProcessed(state.iterations() * n);
}

// The writer's file of volume HD_a2 holding `n` shares with typical access lists.
std::string volume_file(int n) {
    ListPtr list = make_shares(4 * n, true);
    std::string text;
    if (!isomount::write_config_document(list.get(), 0, text)) std::abort();
    return text;
}

// The plain-form reader against libxml2's tree on the writer's file of n = state.range(0) shares.
void BM_PlainReadOverTree(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::string text = volume_file(n);
    isomount::PlainDocument doc;
    auto plain = [&] {
        if (!isomount::parse_plain_config(text.data(), text.size(), &doc) || doc.items.size() != std::size_t(n))
            return false;
        benchmark::DoNotOptimize(doc.items.data());
        return true;
    };
    auto tree = [&] {
        return take_tree(xmlReadMemory(text.data(), static_cast<int>(text.size()), "b.xml", nullptr,
                                       isomount::kConfigParseOptions));
    };
    benchfx::interleave(state, tree, plain);
    state.SetItemsProcessed(state.iterations() * n);
}

// The merge's read of an older file whose `n` items all carry one name, in merge mode (the k-th
// share becomes disc_<k+1>), against the read of the writer's file of n distinct names. The
// always-printed merge lines go to /dev/null.
void BM_MergeReadOverRead(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::string distinct = volume_file(n);
    std::string same = distinct;
    for (std::size_t at = same.find("<name>"); at != std::string::npos; at = same.find("<name>", at + 1)) {
        const std::size_t end = same.find("</name>", at);
        same.replace(at + 6, end - at - 6, "disc");
    }
    auto read = [](const std::string &text, int want) {
        ListPtr list(static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList))));
        isomount::RecordList list_into(list.get());
        isomount::read_config_bytes(&list_into, text.data(), text.size(), "m.xml", "/mnt/HD/HD_a2");
        return list->count == want;
    };
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, 1);
    benchfx::interleave(
        state, [&] { return read(distinct, n); },
        [&] {
            isoMerge_flag = 1;
            const bool all = read(same, n);
            isoMerge_flag = 0;
            std::fflush(stdout);
            return all;
        });
    ::dup2(saved, 1);
    ::close(saved);
    ::close(null_fd);
    state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_PlainReadOverTree)->Arg(100)->Arg(1000)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeNumbering)->Arg(100)->Arg(200)->Arg(400)->Arg(800)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeReadOverRead)->Arg(100)->Arg(800)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadEmptyListsOverParse)->Arg(100)->Arg(1000)->Arg(5000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTypicalListsOverParse)->Arg(100)->Arg(1000)->Arg(5000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertOverFloor)->Arg(100)->Arg(200)->Arg(400)->Arg(800)->Arg(1000)->Arg(5000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Commit)->Arg(100)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
