// Fuzzes the volume lookup in the shared-name file on in-memory input: no input may crash it,
// write past the 32-byte volume path, or give a path that is not "/mnt/HD/" and the rest of a line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // fmemopen needs a writable buffer of its own.
    char *copy = static_cast<char *>(std::malloc(size));
    if (copy == nullptr) return 0;
    std::memcpy(copy, data, size);
    for (int n = 0; n <= 11; ++n) {
        std::FILE *in = fmemopen(copy, size, "r");
        if (in == nullptr) break;
        char out[48];
        std::memset(out, 'Z', sizeof out);
        int rc = isomount::store::find_volume(in, n, out);
        std::fclose(in);
        for (std::size_t i = isomount::store::kVolumePathSize; i < sizeof out; ++i)
            if (out[i] != 'Z') std::abort();
        if (rc == 1 && (std::memchr(out, '\0', isomount::store::kVolumePathSize) == nullptr ||
                        std::strncmp(out, "/mnt/HD/", 8) != 0))
            std::abort();
        if (rc != 0 && rc != 1) std::abort();
    }
    std::free(copy);
    return 0;
}
