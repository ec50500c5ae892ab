// Storage inspection internals: the disk and RAID probe and the share-name reader over sources
// given by the caller, the disk-map decisions, and the seam for the network device's
// serial-number request.
//
// /proc/scsi/scsi and /proc/mdstat do not exist on every kernel (nor can a test fake them), so
// the exported probe only passes the real paths to the functions below; tests and fuzzers give
// their own files or streams instead.
#pragma once

#include <cstdio>
#include <linux/sockios.h>

#include "isomount.h"

struct ifreq;

namespace isomount::sysinfo {

// Fills `info` (cleared first) from a mount table, a SCSI device list and a RAID status, each
// read line by line; a NULL stream is skipped and the members it would set stay 0. Also reads
// both disks' serial numbers (get_serial_number) and decides the two disk maps.
void probe_streams(hd_raid_info &info, std::FILE *mtab, std::FILE *scsi, std::FILE *mdstat) noexcept;

// The same from files; a file that cannot be opened counts as a NULL stream.
void probe_files(hd_raid_info &info, const char *mtab_path, const char *scsi_path,
                 const char *mdstat_path) noexcept;

// Fills the share-name slots of `info` from the lines of a "<share name> = <directory>" list;
// slots that no line names keep what they held.
void read_share_names(hd_raid_info &info, std::FILE *in) noexcept;

// The disk (1 or 2, 0 when undecided) taken to hold the volume HD_a2 / HD_b2, from the members
// the probe has already set.
int decide_a2_map_disk(const hd_raid_info &info) noexcept;
int decide_b2_map_disk(const hd_raid_info &info) noexcept;

// The device request that carries a serial-number query: `request` on the datagram socket `sock`
// with the interface request `ifr` (its data pointer is the caller's buffer, which already holds
// the query). The result is ignored, as the real ioctl's is.
using SerialRequest = int (*)(int sock, unsigned long request, ifreq *ifr);

// Replaces the request for tests (nullptr: the real ioctl again); returns the previous one.
SerialRequest set_serial_request_for_tests(SerialRequest request) noexcept;

// The interface and the private request number that answer the serial-number query.
inline constexpr const char *kSerialInterface = "egiga0";
inline constexpr unsigned long kSerialRequest = SIOCDEVPRIVATE;

}  // namespace isomount::sysinfo
