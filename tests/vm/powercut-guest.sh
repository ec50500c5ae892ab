#!/bin/sh
# Runs in the power-cut guest: puts data volume HD_a2 on /dev/vda, through a dm-log-writes device
# that logs every write, flush and mark onto /dev/vdb ("log"), or directly ("direct", for the
# emulator-kill runs), then runs a burst of share operations with isoshare. After each operation
# that reports success it marks the log ("op-N") and records, in RESULTS, that it was reported
# done and what the configuration file holds now (the state every later check compares with).
#   tests/vm/powercut-guest.sh log|direct RESULTS BUILD_DIR
# With NO_FSYNC_LIB set, every process of the burst runs with that library preloaded: the control
# run, in which no fsync or sync reaches the disk.
set -u
mode=$1 results=$2 build=$3
repo=$(cd "$(dirname "$0")/../.." && pwd)
vol=/mnt/HD/HD_a2
conf=$vol/.systemfile/.iso_mount_merge.xml
fail() { echo "powercut-guest: $*"; exit 1; }

case $mode in
  log)
    # No udev in the guest: dmsetup makes the device node itself.
    dmsetup create --noudevsync lw --table "0 $(blockdev --getsz /dev/vda) log-writes /dev/vda /dev/vdb" &&
      dmsetup mknodes lw || fail "no log-writes device"
    dev=/dev/mapper/lw ;;
  direct) dev=/dev/vda ;;
  *) fail "unknown mode $mode" ;;
esac
mark() { [ "$mode" = log ] && dmsetup message lw 0 mark "$1"; }
mkfs.ext4 -q -F -E nodiscard -L HD_a2 "$dev" || fail "mkfs"
mark mkfs
mkdir -p "$vol" /mnt/isoMount && mount "$dev" "$vol" || fail "cannot mount the data volume"
printf 'root:x:0:0:root:/root:/bin/sh\nalice:x:1000:100::/:/bin/sh\nbob:x:1001:100::/:/bin/sh\nnobody:x:65534:65534::/:/bin/sh\n' >/etc/passwd
printf 'root:x:0:\nusers:x:100:alice,bob\nstaff:x:50:bob\nnogroup:x:65534:\n' >/etc/group
echo "Volume_1 = HD_a2" >/etc/shared_name
mkdir -p "$vol/iso" && truncate -s 2M "$vol/iso/disc.img" && mkfs.ext4 -q -F "$vol/iso/disc.img" || fail "no image"
sync
export PATH="$build/tools/isoshare:$repo/platform-standin/bin:$PATH" ISOPLATFORM_LOG=/tmp/platform.log
[ -n "${NO_FSYNC_LIB:-}" ] && export LD_PRELOAD=$NO_FSYNC_LIB

: >"$results/done"
n=0
op() {
  if isoshare "$@" >/tmp/op.out 2>&1; then
    n=$((n + 1))
    mark "op-$n"
    cat "$conf" >"$results/state-$n.xml" 2>/dev/null || : >"$results/state-$n.xml"
    echo "$n $*" >>"$results/done"
  else
    echo "powercut-guest: isoshare $* failed:"; cat /tmp/op.out
  fi
}
echo "powercut-guest: burst begins"
mark start
img=$vol/iso/disc.img
for i in 1 2 3 4 5 6; do op add "s$i" "$img" --comment "share $i" --read-list '#alice#'; done
for i in 1 2 3; do op modify "s$i" --comment "share $i, edited" --read-list '#alice#,#bob#'; done
op remote s4 on
op rename s5 renamed5
op delete s2
op add s7 "$img" --comment "share 7"
op delete s6 --keep-mount
op modify s7 --comment "share 7, edited" --invalid-users '#bob#'
op delete s3
op add s8 "$img"
op rename s1 renamed1
# A volume still holding an older configuration file: the merge takes its shares in.
sed 's/renamed1/older1/g' "$conf" >"$vol/.systemfile/.iso_mount.xml" && sync
op merge
echo "powercut-guest: burst done, $n operations"
echo "$n" >"$results/count"
unset LD_PRELOAD
mark end
umount -l /mnt/isoMount/* 2>/dev/null
umount "$vol"
[ "$mode" = log ] && dmsetup remove lw
sync
exit 0
