// The add+delete whose guest instructions tb_count.so counts: one add of share "disc" and its
// delete with N other shares registered, each round between the two marks the plugin watches.
// The measured calls go to the shared library itself (dlopen of the built libisomount.so), so the
// report can tell the library's own instructions, by its address range, from those of libxml2,
// the C and C++ runtimes and the loader; the world is made beforehand through the static objects.
//
// Usage: bench_insns SHARES [ROUNDS]   (as root: it runs in the test sandbox)
// Prints "map <line of /proc/self/maps>" for every mapping once the library is loaded, then
// "round K ok" per round. Exits 1 when the world, the library or a round fails.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "../add_delete.hpp"

namespace {

// The plugin's marks: write(2) to no file, with a length that says which mark it is. The kernel
// refuses them (EBADF) before it looks at the buffer.
constexpr unsigned long kMarkBegin = 0x15a0b001u, kMarkEnd = 0x15a0b002u;
void mark(unsigned long which) { ::syscall(SYS_write, -1, nullptr, which); }

using AddFn = int (*)(isoMountNode *);
using DelFn = int (*)(const char *);

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SHARES [ROUNDS]\n", argv[0]);
        return 2;
    }
    const int shares = std::atoi(argv[1]);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
    // The plugin counts this process only: the emulators of commands it starts need not load it.
    ::unsetenv("QEMU_PLUGIN");
    sandbox::enter();
    if (shares < 0 || rounds < 1 || !benchfx::make_add_delete_world(shares)) {
        std::fprintf(stderr, "bench_insns: the world of %d shares could not be made\n", shares);
        return 1;
    }
    void *lib = ::dlopen(ISOMOUNT_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    const auto add = lib ? reinterpret_cast<AddFn>(::dlsym(lib, "isoMount__addShare")) : nullptr;
    const auto del = lib ? reinterpret_cast<DelFn>(::dlsym(lib, "isoMount__delShare")) : nullptr;
    if (add == nullptr || del == nullptr) {
        std::fprintf(stderr, "bench_insns: %s: %s\n", ISOMOUNT_SHARED_LIBRARY, ::dlerror());
        return 1;
    }
    {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) std::cout << "map " << line << '\n';
    }
    std::cout.flush();
    int failed = 0;
    for (int r = 1; r <= rounds; ++r) {
        // The record is filled before the mark: only the library's work is inside.
        isoMountNode node{};
        isomount::copy_text(node.name, "disc");
        isomount::copy_text(node.path, benchfx::kImage);
        isomount::copy_text(node.read_list, "#alice#");
        isomount::copy_text(node.available, "yes");
        mark(kMarkBegin);
        const int added = add(&node);
        const int deleted = added == 1 ? del("disc") : -1;
        mark(kMarkEnd);
        const bool ok = added == 1 && deleted == 0;
        std::cout << "round " << r << (ok ? " ok" : " failed") << std::endl;
        failed += !ok;
    }
    sandbox::cleanup_mounts();
    return failed == 0 ? 0 : 1;
}
