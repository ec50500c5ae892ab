// The published structs are read in place by other programs of the device: pin their layout on
// both targets, so a change of a field or an alignment fails the build instead of the callers.
#include <cstddef>

#include "isomount.h"

// Compile-time checks that emit no code or data: each assertion compares an offset or size the
// compiler computes from isomount.h with a fixed number. The first groups hold on both targets,
// because the fields they name start at the same byte whatever the pointer width. Numbers that
// depend on 8-byte or 4-byte pointers follow in one block per target, and a build for neither
// stops at the #error. An offset fixes where a field starts, not its type, so swapping two fields
// of equal size and type fails only because their names are checked.
static_assert(offsetof(isoMountNode, name) == 0);
static_assert(offsetof(isoMountNode, comment) == 512);
static_assert(offsetof(isoMountNode, path) == 1024);
static_assert(offsetof(isoMountNode, mount_path) == 5120);
static_assert(offsetof(isoMountNode, read_list) == 9216);
static_assert(offsetof(isoMountNode, invalid_users) == 13312);
// The six fields above fill 2 * 512 + 4 * 4096 = 17408 bytes, so lengthening any of them moves
// everything from here on.
static_assert(offsetof(isoMountNode, media_flag) == 17408);
static_assert(offsetof(isoMountNode, remote_access) == 17412);
static_assert(offsetof(isoMountNode, share_access_locked) == 17416);
static_assert(offsetof(isoMountNode, target_path) == 17420);
static_assert(offsetof(isoMountNode, available) == 17424);
// 17432 is a multiple of 8, so this pointer needs no padding before it on either target and can be
// pinned here.
static_assert(offsetof(isoMountNode, next) == 17432);
static_assert(offsetof(isoMountList, changed) == 0);
static_assert(offsetof(isoMountList, count) == 4);
static_assert(offsetof(isoMountList, head) == 8);
static_assert(offsetof(NameNode, name) == 0);
static_assert(offsetof(NameNode, next) == 512);
// The list's pointers are left to the target blocks: 8-byte alignment moves the first one from 4
// to 8.
static_assert(offsetof(NameList, count) == 0);

// One total serves both targets: the last field starts at 9920 and has 512 bytes up to the end at
// 10432.
static_assert(sizeof(hd_raid_info) == 10432);
static_assert(offsetof(hd_raid_info, serial_1) == 512);
static_assert(offsetof(hd_raid_info, raid_type_0) == 1024);
static_assert(offsetof(hd_raid_info, raid_type_1) == 1028);
static_assert(offsetof(hd_raid_info, hd_num) == 1032);
static_assert(offsetof(hd_raid_info, volume_num) == 1036);
static_assert(offsetof(hd_raid_info, share_name_a2) == 1040);
static_assert(offsetof(hd_raid_info, share_name_b2) == 1552);
static_assert(offsetof(hd_raid_info, raid1_degrade) == 2064);
static_assert(offsetof(hd_raid_info, volume_a2_exist) == 2068);
static_assert(offsetof(hd_raid_info, volume_b2_exist) == 2072);
static_assert(offsetof(hd_raid_info, hidden_a4_exist) == 2076);
static_assert(offsetof(hd_raid_info, hidden_b4_exist) == 2080);
static_assert(offsetof(hd_raid_info, volume_a2_map_disk) == 2084);
static_assert(offsetof(hd_raid_info, volume_b2_map_disk) == 2088);
static_assert(offsetof(hd_raid_info, scsi_0_exist) == 2092);
static_assert(offsetof(hd_raid_info, scsi_1_exist) == 2096);
// These 8 bytes keep the later fields in place; dropping them would pull scsi_x_exist from 2108 to
// 2100 and shift all that follows.
static_assert(offsetof(hd_raid_info, reserved) == 2100);
static_assert(offsetof(hd_raid_info, scsi_x_exist) == 2108);
// The span up to usb_disk_mounted is 60 bytes, room for 15 four-byte values; usb_part_not_ntfs
// spans the same.
static_assert(offsetof(hd_raid_info, usb_part_mounted) == 2112);
static_assert(offsetof(hd_raid_info, usb_disk_mounted) == 2172);
static_assert(offsetof(hd_raid_info, usb_part_not_ntfs) == 2176);
static_assert(offsetof(hd_raid_info, usb_disk_not_ntfs) == 2236);
// 9920 - 2240 = 7680 bytes, which is 15 * 512.
static_assert(offsetof(hd_raid_info, share_name_c_part) == 2240);
static_assert(offsetof(hd_raid_info, share_name_c) == 9920);

static_assert(offsetof(isoMountShareStatus, name) == 0);
static_assert(offsetof(isoMountShareStatus, path) == 512);
static_assert(offsetof(isoMountShareStatus, mount_path) == 4608);
static_assert(offsetof(isoMountShareStatus, source) == 8704);
static_assert(offsetof(isoMountShareStatus, state) == 12800);
static_assert(offsetof(isoMountShareStatus, action) == 12804);
static_assert(offsetof(isoMountShareStatus, mount_result) == 12808);
static_assert(offsetof(isoMountShareStatus, sys_errno) == 12812);
// The size is also the stride of an array of these records: 12800 bytes of text plus four 4-byte
// fields, with no tail padding.
static_assert(sizeof(isoMountShareStatus) == 12816);
static_assert(offsetof(isoMountHealth, count) == 0);
static_assert(offsetof(isoMountHealth, shares) == 4);
static_assert(offsetof(isoMountHealth, problems) == 8);
static_assert(offsetof(isoMountHealth, failed) == 12);
static_assert(offsetof(isoMountHealth, entry) == 16);
// Just the first offset is common to both targets; the later ones scale with the pointer width.
static_assert(offsetof(isoMountShareView, name) == 0);
static_assert(offsetof(isoMountStatusView, name) == 0);
static_assert(offsetof(isoMountStatusReport, count) == 0);
static_assert(offsetof(isoMountStatusReport, shares) == 4);
static_assert(offsetof(isoMountStatusReport, problems) == 8);
static_assert(offsetof(isoMountStatusReport, failed) == 12);
static_assert(offsetof(isoMountStatusReport, entry) == 16);

#if defined(__x86_64__)
// Five 8-byte pointers come first: 5 * 8 = 40.
static_assert(offsetof(isoMountShareView, invalid_users) == 40);
static_assert(offsetof(isoMountShareView, available) == 48);
static_assert(offsetof(isoMountShareView, media_flag) == 56);
// 12 bytes after media_flag, as on ARM (40 - 28), since the fields between do not depend on
// pointer width.
static_assert(offsetof(isoMountShareView, target_path) == 68);
static_assert(sizeof(isoMountShareView) == 72);
static_assert(offsetof(isoMountStatusView, source) == 24);
static_assert(offsetof(isoMountStatusView, state) == 32);
static_assert(offsetof(isoMountStatusView, sys_errno) == 44);
static_assert(sizeof(isoMountStatusView) == 48);
static_assert(sizeof(isoMountStatusReport) == 24);
// The four counters take 16 bytes and entry adds one pointer: 24 here, 20 on ARM.
static_assert(sizeof(isoMountHealth) == 24);
// 17432 plus an 8-byte next; with a 4-byte pointer it is 17436.
static_assert(sizeof(isoMountNode) == 17440);
static_assert(sizeof(isoMountList) == 24);
static_assert(offsetof(isoMountList, tail) == 16);
static_assert(sizeof(NameNode) == 520);
static_assert(sizeof(NameList) == 24);
static_assert(offsetof(NameList, head) == 8);
static_assert(offsetof(NameList, tail) == 16);
#elif defined(__arm__) && defined(__ARM_EABI__)
// The same five pointers at 4 bytes each: 5 * 4 = 20.
static_assert(offsetof(isoMountShareView, invalid_users) == 20);
static_assert(offsetof(isoMountShareView, available) == 24);
static_assert(offsetof(isoMountShareView, media_flag) == 28);
static_assert(offsetof(isoMountShareView, target_path) == 40);
static_assert(sizeof(isoMountShareView) == 44);
static_assert(offsetof(isoMountStatusView, source) == 12);
// Four pointers precede state, so 4 * 4 = 16 here against 4 * 8 = 32 on x86_64.
static_assert(offsetof(isoMountStatusView, state) == 16);
static_assert(offsetof(isoMountStatusView, sys_errno) == 28);
static_assert(sizeof(isoMountStatusView) == 32);
static_assert(sizeof(isoMountStatusReport) == 20);
static_assert(sizeof(isoMountHealth) == 20);
static_assert(sizeof(isoMountNode) == 17436);
static_assert(sizeof(isoMountList) == 16);
static_assert(offsetof(isoMountList, tail) == 12);
static_assert(sizeof(NameNode) == 516);
static_assert(sizeof(NameList) == 12);
// With 4-byte alignment head directly follows count, without the 4 bytes of padding x86_64 has
// there.
static_assert(offsetof(NameList, head) == 4);
static_assert(offsetof(NameList, tail) == 8);
#else
#error "the published layout is pinned for x86_64 and 32-bit ARM EABI only"
#endif

static_assert(sizeof(isoMountVolumeInfo) == 1072);
static_assert(offsetof(isoMountVolumeInfo, state) == 4);
static_assert(offsetof(isoMountVolumeInfo, same_as) == 8);
static_assert(offsetof(isoMountVolumeInfo, path) == 16);
static_assert(offsetof(isoMountVolumeInfo, reason) == 48);
