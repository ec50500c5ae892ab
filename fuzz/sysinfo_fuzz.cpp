// Feeds arbitrary bytes to the storage probe's three readers (mount table, SCSI list, RAID
// status) and to the share-name reader, all from memory streams: no system path is touched.
// The input is cut into those four sources at its first three bytes 0x1E (record separator);
// a source left empty counts as a file that cannot be opened.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sysinfo/sysinfo.hpp"

namespace {

// Requests never reach a device; the buffer keeps the query and reads as no serial number.
int no_device(int, unsigned long, ifreq *) { return -1; }

struct Stream {
    std::string data;
    std::FILE *f = nullptr;
    explicit Stream(std::string d) : data(std::move(d)) {
        if (!data.empty()) f = fmemopen(data.data(), data.size(), "r");
    }
    ~Stream() {
        if (f) std::fclose(f);
    }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    static const bool seam = (isomount::sysinfo::set_serial_request_for_tests(no_device), true);
    (void)seam;
    std::vector<std::string> parts(4);
    std::size_t part = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] == 0x1E && part < 3)
            ++part;
        else
            parts[part].push_back(static_cast<char>(bytes[i]));
    }
    Stream mtab(parts[0]), scsi(parts[1]), mdstat(parts[2]), names(parts[3]);
    hd_raid_info info;
    isomount::sysinfo::probe_streams(info, mtab.f, scsi.f, mdstat.f);
    isomount::sysinfo::read_share_names(info, names.f);
    // Every text the readers filled must still be terminated inside its slot.
    auto terminated = [](const char *slot, std::size_t n) { return std::memchr(slot, 0, n) != nullptr; };
    if (!terminated(info.share_name_a2, sizeof info.share_name_a2) ||
        !terminated(info.share_name_b2, sizeof info.share_name_b2) ||
        !terminated(info.share_name_c, sizeof info.share_name_c))
        __builtin_trap();
    for (const auto &slot : info.share_name_c_part)
        if (!terminated(slot, sizeof slot)) __builtin_trap();
    return 0;
}
