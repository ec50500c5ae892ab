// Helpers shared by the storage-inspection tests: fixture paths, a readable dump of a probe
// record, a scripted serial-number device and a descriptor limit that makes socket() and pipe()
// fail for real.
#pragma once

#include <cstring>
#include <net/if.h>
#include <string>
#include <sys/resource.h>

#include "isomount.h"
#include "sysinfo/sysinfo.hpp"

namespace sysinfo_test {

inline std::string fixture(const std::string &name) {
    if (name.empty()) return "/tmp/no-such-fixture";
    return std::string(ISOMOUNT_SOURCE_DIR) + "/tests/sysinfo/fixtures/" + name;
}

// Every integer member of the record that is not 0, as "name=value" joined by blanks, in the
// record's order; the arrays as "usb_part_mounted[n]=v". A test compares the whole text, so a
// member set by mistake shows up as well as one that was missed.
inline std::string nonzero_members(const hd_raid_info &r) {
    std::string out;
    auto add = [&](const std::string &name, int32_t v) {
        if (v == 0) return;
        if (!out.empty()) out += ' ';
        out += name + "=" + std::to_string(v);
    };
    add("raid_type_0", r.raid_type_0);
    add("raid_type_1", r.raid_type_1);
    add("hd_num", r.hd_num);
    add("volume_num", r.volume_num);
    add("raid1_degrade", r.raid1_degrade);
    add("volume_a2_exist", r.volume_a2_exist);
    add("volume_b2_exist", r.volume_b2_exist);
    add("hidden_a4_exist", r.hidden_a4_exist);
    add("hidden_b4_exist", r.hidden_b4_exist);
    add("volume_a2_map_disk", r.volume_a2_map_disk);
    add("volume_b2_map_disk", r.volume_b2_map_disk);
    add("scsi_0_exist", r.scsi_0_exist);
    add("scsi_1_exist", r.scsi_1_exist);
    add("reserved[0]", r.reserved[0]);
    add("reserved[1]", r.reserved[1]);
    add("scsi_x_exist", r.scsi_x_exist);
    for (int i = 0; i < 15; ++i) add("usb_part_mounted[" + std::to_string(i) + "]", r.usb_part_mounted[i]);
    add("usb_disk_mounted", r.usb_disk_mounted);
    for (int i = 0; i < 15; ++i) add("usb_part_not_ntfs[" + std::to_string(i) + "]", r.usb_part_not_ntfs[i]);
    add("usb_disk_not_ntfs", r.usb_disk_not_ntfs);
    return out;
}

// A serial-number device for the request seam: answers disk 0 and disk 1 with the given first
// 20 bytes of a reply (fewer bytes: the rest of the buffer is left as it is, like a driver that
// writes a short reply), and records what it was asked.
struct ScriptedDevice {
    static inline std::string reply[2];
    static inline bool answer = true;
    static inline int calls = 0;
    static inline std::string last_name;          // the whole 16-byte interface name field
    static inline unsigned long last_request = 0;
    static inline int32_t last_query[2] = {};
    static inline void *last_data = nullptr;

    static int request(int, unsigned long req, ifreq *ifr) {
        ++calls;
        last_name.assign(ifr->ifr_name, sizeof ifr->ifr_name);
        last_request = req;
        last_data = ifr->ifr_data;
        std::memcpy(last_query, ifr->ifr_data, sizeof last_query);
        if (!answer) return -1;
        int index = last_query[0] == 2 && (last_query[1] == 0 || last_query[1] == 1) ? last_query[1] : -1;
        if (index < 0) return -1;
        std::memcpy(ifr->ifr_data, reply[index].data(), reply[index].size());
        return 0;
    }

    // Installs the device for one scope and restores the previous request afterwards.
    struct Use {
        isomount::sysinfo::SerialRequest old;
        Use(const std::string &r0, const std::string &r1, bool ok = true) {
            reply[0] = r0;
            reply[1] = r1;
            answer = ok;
            calls = 0;
            last_request = 0;
            last_data = nullptr;
            old = isomount::sysinfo::set_serial_request_for_tests(&ScriptedDevice::request);
        }
        ~Use() { isomount::sysinfo::set_serial_request_for_tests(old); }
    };
};

// While alive, no new descriptor can be opened (socket, pipe and open fail with EMFILE).
class NoNewDescriptors {
  public:
    NoNewDescriptors() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit none = saved_;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_NOFILE, &none);
    }
    ~NoNewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
    NoNewDescriptors(const NoNewDescriptors &) = delete;
    NoNewDescriptors &operator=(const NoNewDescriptors &) = delete;

  private:
    rlimit saved_ {};
};

}  // namespace sysinfo_test
