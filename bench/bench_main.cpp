// Entry point of every benchmark: enter the private sandbox first (benchmarks write fixtures under
// /etc, /mnt and /tmp exactly as the tests do), then run Google Benchmark.
#include <benchmark/benchmark.h>

#include "sandbox.hpp"

int main(int argc, char **argv) {
    sandbox::enter();
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    sandbox::cleanup_mounts();
    return 0;
}
