#!/bin/sh
# One phase of the boot test per boot, run by boottest.service once the system is up; every line
# goes to the console, where tests/vm/boot-test.sh reads it. Before each reboot or the power-off it
# writes "boottest: shutdown N", so that the host can tell each shutdown's messages apart. No unit
# may have failed at boot but the restore unit in phase 3.
#   1  the volume from /etc/fstab is mounted, the restore ran; two shares added (isoshare, so the
#      library finds the platform's commands with the unit's PATH) and read over SMB; reboot
#   2  the restore brought both back, read over SMB; the image of one is deleted; reboot
#   3  the restore failed for that share, the other is back; the journal says why; power-off
export LC_ALL=C.UTF-8
phase=$(cat /var/lib/boottest/phase)
echo $((phase + 1)) >/var/lib/boottest/phase
sync
vol=/mnt/HD/HD_a2
failed=0
ok() { echo "boottest: phase $phase ok: $*"; }
fail() { echo "boottest: FAIL phase $phase: $*"; failed=1; }
check() {  # WHAT COMMAND...
  what=$1; shift
  if out=$("$@" 2>&1); then ok "$what"; else fail "$what: $out"; fi
}
# What SMB serves of FILE in SHARE, compared with the file in the image's mount.
smb_reads() {  # SHARE FILE
  rm -f /tmp/smb-got
  smbclient "//127.0.0.1/$1" -A /root/alice.auth -c "get $2 /tmp/smb-got" >/tmp/smb.out 2>&1 &&
    cmp -s /tmp/smb-got "/mnt/isoMount/$1/$2" || { cat /tmp/smb.out; return 1; }
}
unit_result() { systemctl show -P Result "$1"; }
end() {  # reboot|poweroff ALLOWED_FAILED_UNIT
  # No unit of the boot may have failed but the one this phase expects to.
  for u in $(systemctl --failed --no-legend --plain | awk '{ print $1 }'); do
    [ "$u" = "${2:-}" ] && continue
    fail "the unit $u failed: $(systemctl status --no-pager -n 5 "$u" 2>&1 | tr '\n' ' ')"
  done
  [ "$failed" -eq 0 ] && echo "boottest: phase $phase done"
  echo "boottest: shutdown $phase"
  if [ "$failed" -ne 0 ]; then systemctl --no-block poweroff; else systemctl --no-block "$1"; fi
  exit 0
}

check "the volume from /etc/fstab is mounted" mountpoint -q "$vol"
check "smbd runs" systemctl is-active -q smbd.service
case $phase in
  1)
    check "the restore unit ran at boot" systemctl is-active -q isomount-restore.service
    check "a share added" isoshare add disc "$vol/iso/disc.iso" --comment 'boot test'
    check "a second share added" isoshare add gone "$vol/iso/gone.iso"
    check "the share is read over SMB" smb_reads disc README.txt
    check "the second share is read over SMB" smb_reads gone README.txt
    end reboot
    ;;
  2)
    check "the restore unit succeeded" test "$(unit_result isomount-restore.service)" = success
    check "the share is back" mountpoint -q /mnt/isoMount/disc
    check "the second share is back" mountpoint -q /mnt/isoMount/gone
    check "the share is read over SMB after the reboot" smb_reads disc README.txt
    check "the second share is read over SMB after the reboot" smb_reads gone README.txt
    check "the second share's image deleted" rm "$vol/iso/gone.iso"
    end reboot
    ;;
  3)
    check "the restore unit failed" test "$(systemctl is-failed isomount-restore.service)" = failed
    log=$(journalctl -b -u isomount-restore.service -o cat --no-pager)
    echo "$log" | sed 's/^/boottest: restore said: /'
    # The restore's own line for the share: its name, and that its image is what is missing.
    check "the journal says why the share is not back" sh -c 'echo "$1" | grep -F "'"'gone'"'" | grep -q "image"' _ "$log"
    check "the share whose image is there is back" mountpoint -q /mnt/isoMount/disc
    check "it is read over SMB" smb_reads disc README.txt
    end poweroff isomount-restore.service
    ;;
  *) fail "no phase $phase"; end poweroff ;;
esac
