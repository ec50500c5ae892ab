// Storage inspection internals: the disk and RAID probe and the share-name reader over sources
// given by the caller, the disk-map decisions, and the seam for the network device's
// serial-number request.
//
// /proc/scsi/scsi and /proc/mdstat do not exist on every kernel (nor can a test fake them), so
// the exported probe only passes the real paths to the functions below; tests and fuzzers give
// their own files or streams instead.
#pragma once

#include <cstddef>
#include <cstdio>
#include <linux/sockios.h>

#include "isomount.h"

struct ifreq;

namespace isomount::sysinfo {

// Fills `info` (cleared first) from a mount table, a SCSI device list and a RAID status, each
// read line by line; a NULL stream is skipped and the members it would set stay 0. Also reads
// both disks' serial numbers (read_serial) and decides the two disk maps.
void probe_streams(hd_raid_info &info, std::FILE *mtab, std::FILE *scsi, std::FILE *mdstat) noexcept;

// The same from files; a file that cannot be opened counts as a NULL stream.
void probe_files(hd_raid_info &info, const char *mtab_path, const char *scsi_path,
                 const char *mdstat_path) noexcept;

// Fills the share-name slots of `info` from the lines of a "<share name> = <directory>" list;
// slots that no line names keep what they held.
void read_share_names(hd_raid_info &info, std::FILE *in) noexcept;
// get_HD_share_name: the same from the platform's share-name file; -1 when it cannot be opened.
int load_share_names(hd_raid_info &info) noexcept;

// fix_path on a non-null path and a volume index from 0 to ISOMOUNT_VOLUME_COUNT - 1.
char *put_on_volume(char *path, int index) noexcept;
// LIB_HD_Dev_Transfer on non-null texts: the other side of the first mount whose source or
// directory is `name` into `out` (a path field); 1 when copied, 0 otherwise.
int mount_other_side(const char *name, char *out) noexcept;

// get_serial_number: the serial number of disk `index` into `buf` (non-null, 512 bytes),
// the empty text when the driver does not answer. 0, or -1 when no socket can be had.
int read_serial(char *buf, int index) noexcept;

// The administrator's name is handed out in a buffer of this size.
inline constexpr std::size_t kAdminSize = 256;
// get_admin: the process-wide buffer holding the names of the accounts with user id 500 of the
// password file, run together; the empty constant text (with the reason on standard error)
// when the file cannot be read.
char *admin_account() noexcept;
// The names of the accounts with user id 500 of a password file (the last kAdminSize - 1 bytes
// when they are longer, trailing control bytes stripped) into `out`; empty when there is none.
void read_admin_names(std::FILE *passwd, char (&out)[kAdminSize]) noexcept;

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
