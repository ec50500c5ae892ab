// Copying a 1 GiB file that sits in the page cache (the sandbox's tmpfs): cp against coreutils cp
// (which lets the kernel copy with copy_file_range), against cat, and against a bare loop of
// 4096-byte read/write calls, which is the floor for any copy in 4096-byte chunks. All four run in
// the same process and on the same source, so their ratios can be compared directly.
//
// The copies are long (about a second each) and the machine is shared, so run the repetitions
// interleaved, or whichever variant runs during a busy spell looks slower:
//   bench_copy --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "isomount.h"

extern char **environ;

namespace {

constexpr int64_t kSize = int64_t{1} << 30;
const char *const kSrc = "/tmp/copy-bench-src";
const char *const kDst = "/tmp/copy-bench-dst";

struct Source {
    Source() {
        int fd = ::open(kSrc, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) std::abort();
        // Real data, no holes: a hole would be read as the shared zero page and flatter every copy.
        std::string block(1 << 20, '\0');
        uint32_t x = 12345;
        for (int64_t done = 0; done < kSize; done += static_cast<int64_t>(block.size())) {
            for (std::size_t i = 0; i < block.size(); i += 4) {
                x = x * 1664525u + 1013904223u;
                std::memcpy(&block[i], &x, 4);
            }
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
        }
        ::close(fd);
    }
    ~Source() {
        ::unlink(kSrc);
        ::unlink(kDst);
    }
};

void ensure_source() { static Source source; }

// Runs argv (no shell), its standard output to `out` when given; aborts unless it exits 0.
void spawn(const char *const argv[], const char *out = nullptr) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out) posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char *const *>(argv), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void bare_loop() {
    int in = ::open(kSrc, O_RDONLY | O_CLOEXEC);
    int out = ::open(kDst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0)
        if (::write(out, buf, static_cast<std::size_t>(n)) != n) std::abort();
    if (n < 0) std::abort();
    ::close(out);
    ::close(in);
}

// Each round starts without a destination: freeing the previous 1 GiB copy is not timed.
template <typename Copy>
void run_copies(benchmark::State &state, Copy copy) {
    ensure_source();
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(kDst);
        state.ResumeTiming();
        copy();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
    ::unlink(kDst);
}

void BM_Copy_cp(benchmark::State &state) {
    run_copies(state, [] {
        if (cp(kSrc, kDst) != 0) std::abort();
    });
}

void BM_Copy_coreutils_cp(benchmark::State &state) {
    run_copies(state, [] {
        const char *argv[] = {"/usr/bin/cp", kSrc, kDst, nullptr};
        spawn(argv);
    });
}

void BM_Copy_cat(benchmark::State &state) {
    run_copies(state, [] {
        const char *argv[] = {"/usr/bin/cat", kSrc, nullptr};
        spawn(argv, kDst);
    });
}

void BM_Copy_bare_4k_loop(benchmark::State &state) { run_copies(state, bare_loop); }

#define COPY_BENCH(fn) \
    BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(6)

COPY_BENCH(BM_Copy_bare_4k_loop);
COPY_BENCH(BM_Copy_cp);
COPY_BENCH(BM_Copy_coreutils_cp);
COPY_BENCH(BM_Copy_cat);

}  // namespace
