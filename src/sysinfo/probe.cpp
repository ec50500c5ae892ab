// The disk and RAID probe: what the mount table, the SCSI layer and the RAID driver show of the
// two internal disks, their volumes and hidden partitions, and a USB disk.
#include <cstdio>
#include <cstring>

#include "common/debug.hpp"
#include "common/raii.hpp"
#include "common/text.hpp"
#include "sysinfo/lines.hpp"
#include "sysinfo/sysinfo.hpp"

namespace isomount::sysinfo {
namespace {

constexpr int kUsbParts = 15;

bool has(const char *line, const char *what) noexcept { return std::strstr(line, what) != nullptr; }

// A USB partition line: the partition number is found by comparing the first word with each
// "/dev/sdcN" in turn, so "/dev/sdc16" or "/dev/sdc1x" match none.
void read_usb_line(hd_raid_info &info, const char *line) noexcept {
    if (has(line, "/dev/sdc /mnt/USB/HD_c")) {
        info.usb_disk_mounted = 1;
        if (!has(line, "ntfs")) info.usb_disk_not_ntfs = 1;
        return;
    }
    char word[512] = {};
    if (std::sscanf(line, "%511s ", word) != 1) return;
    for (int n = 1; n <= kUsbParts; ++n) {
        char dev[32];
        if (!format_text(dev, sizeof dev, "/dev/sdc%d", n)) continue;
        if (std::strcmp(word, dev) == 0) {
            info.usb_part_mounted[n - 1] = 1;
            info.usb_part_not_ntfs[n - 1] = has(line, "ntfs") ? 0 : 1;
            break;
        }
    }
}

void read_mount_line(hd_raid_info &info, const char *line) noexcept {
    // The blank in front keeps "/dev/x /mnt/HD/HD_a2" apart from a path that merely ends in it;
    // a directory below the volume still counts as the volume.
    if (has(line, " /mnt/HD/HD_a2")) {
        ++info.volume_num;
        info.volume_a2_exist = 1;
    } else if (has(line, " /mnt/HD/HD_b2")) {
        ++info.volume_num;
        info.volume_b2_exist = 1;
    } else if (has(line, "HD_a4")) {
        info.hidden_a4_exist = 1;
    } else if (has(line, "HD_b4")) {
        info.hidden_b4_exist = 1;
    } else if (has(line, "/dev/sdc")) {
        read_usb_line(info, line);
    }
}

void read_scsi_line(hd_raid_info &info, const char *line) noexcept {
    // The trailing blank keeps scsi10, scsi11 ... (USB hosts) from counting as the internal ones.
    if (has(line, "Host: scsi0 ")) {
        info.scsi_0_exist = 1;
        ++info.hd_num;
    } else if (has(line, "Host: scsi1 ")) {
        info.scsi_1_exist = 1;
        ++info.hd_num;
    } else if (has(line, "Host: scsi")) {
        info.scsi_x_exist = 1;
        dbg_line("Found USB storage");
    }
}

void read_mdstat_line(hd_raid_info &info, const char *line) noexcept {
    if (!has(line, "md")) return;
    if (has(line, "md2") && has(line, "linear")) {
        info.raid_type_1 = 1;
    } else if (has(line, "md1")) {
        if (has(line, "raid1")) {
            info.raid_type_0 = 3;
            if (has(line, "sda2"))
                info.raid1_degrade = has(line, "sdb2") ? 0 : 1;
            else if (has(line, "sdb2"))
                info.raid1_degrade = 2;
        } else if (has(line, "raid0")) {
            info.raid_type_0 = 2;
        } else if (has(line, "linear")) {
            info.raid_type_0 = 1;
        }
    }
}

// Which disk's hidden partition is mounted tells which disk a lone volume lives on.
int hidden_partition_disk(const hd_raid_info &info) noexcept {
    if (info.hidden_a4_exist == 1) return 1;
    if (info.hidden_b4_exist == 1) return 2;
    return 0;
}

void print_summary(const hd_raid_info &info) noexcept {
    dbg("volume num=%d\n", static_cast<int>(info.volume_num));
    dbg("hd num=%d\n", static_cast<int>(info.hd_num));
    dbg("0 raid type=%d\n", static_cast<int>(info.raid_type_0));
    dbg("1 raid type=%d\n\n", static_cast<int>(info.raid_type_1));
    dbg("0 [%s]\n", info.serial_0);
    dbg("1 [%s]\n", info.serial_1);
    dbg("raid1_degrade=%d\n", static_cast<int>(info.raid1_degrade));
    dbg("volume_a2_exist=%d\n", static_cast<int>(info.volume_a2_exist));
    dbg("volume_b2_exist=%d\n", static_cast<int>(info.volume_b2_exist));
    dbg("hidden_a4_exist=%d\n", static_cast<int>(info.hidden_a4_exist));
    dbg("hidden_b4_exist=%d\n", static_cast<int>(info.hidden_b4_exist));
    dbg("scsi_0_exist=%d\n", static_cast<int>(info.scsi_0_exist));
    dbg("scsi_1_exist=%d\n", static_cast<int>(info.scsi_1_exist));
    dbg("scsi_x_exist=%d\n\n", static_cast<int>(info.scsi_x_exist));
    dbg("volume_a2_map_disk=%d\n", static_cast<int>(info.volume_a2_map_disk));
    dbg("volume_b2_map_disk=%d\n\n", static_cast<int>(info.volume_b2_map_disk));
}

}  // namespace

int decide_a2_map_disk(const hd_raid_info &info) noexcept {
    if (info.volume_a2_exist != 1) return 0;
    const int hd = info.hd_num;
    switch (info.raid_type_0) {
    case 0:  // no array: separate disks
        if (hd == 1) return (info.scsi_0_exist == 1 || info.scsi_1_exist == 1) ? 1 : 0;
        if (hd == 2) return info.volume_num != 1 ? 1 : hidden_partition_disk(info);
        return 1;
    case 3:  // raid1: a degraded array lives on the disk that is left
        if (hd == 1) return info.raid1_degrade == 2 ? 2 : 1;
        if (hd == 2) return info.raid1_degrade == 0 ? 1 : hidden_partition_disk(info);
        return 1;
    case 1:  // linear and raid0 need both disks
    case 2:
        return hd == 2 ? 1 : 0;
    default:
        return 0;
    }
}

int decide_b2_map_disk(const hd_raid_info &info) noexcept {
    if (info.volume_b2_exist != 1) return 2;
    if ((info.hd_num == 1 || info.hd_num == 2) && info.volume_num == 1) return hidden_partition_disk(info);
    return 2;
}

void probe_streams(hd_raid_info &info, std::FILE *mtab, std::FILE *scsi, std::FILE *mdstat) noexcept {
    std::memset(&info, 0, sizeof info);
    for_each_line(mtab, [&](const char *line) { read_mount_line(info, line); });
    for_each_line(scsi, [&](const char *line) { read_scsi_line(info, line); });
    read_serial(info.serial_0, 0);
    dbg("%d [%s]\n", 0, info.serial_0);
    read_serial(info.serial_1, 1);
    dbg("%d [%s]\n", 1, info.serial_1);
    for_each_line(mdstat, [&](const char *line) { read_mdstat_line(info, line); });
    info.volume_a2_map_disk = decide_a2_map_disk(info);
    info.volume_b2_map_disk = decide_b2_map_disk(info);
    print_summary(info);
}

void probe_files(hd_raid_info &info, const char *mtab_path, const char *scsi_path,
                 const char *mdstat_path) noexcept {
    auto open = [](const char *path) { return FilePtr(path ? std::fopen(path, "re") : nullptr); };
    FilePtr mtab = open(mtab_path), scsi = open(scsi_path), mdstat = open(mdstat_path);
    probe_streams(info, mtab.get(), scsi.get(), mdstat.get());
}

}  // namespace isomount::sysinfo
