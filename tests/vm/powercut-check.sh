#!/bin/sh
# One check of the power-cut test, on the disk as a power cut would have left it: IMAGE is copied
# (the journal is replayed on the copy, as the next mount would), e2fsck -fn must find the volume
# whole, and the share configuration, read with debugfs without mounting, must be one of the
# states the burst went through (STATES/state-N.xml, state 0: no file yet), and no earlier than
# the last operation reported done (DONE, or the number in the mark "op-N" in MARK).
#   tests/vm/powercut-check.sh IMAGE STATES SCRATCH_DIR [DONE]
# Prints one line for a failure: "BROKEN" (e2fsck), "GARBLED" (no state's text), "LOSS" (a state
# older than what was reported done).
img=$1 states=$2 scratch=$3
if [ -n "${4:-}" ]; then done=$4; else
  case ${MARK:-} in op-*) done=${MARK#op-} ;; end) done=$(cat "$states/count") ;; *) done=0 ;; esac
fi
at="entry ${ENTRY:-?} (after ${MARK:-nothing}, $done done)"
copy=$scratch/disk.img
cp --sparse=always "$img" "$copy" || { echo "BROKEN $at: cannot copy the image"; exit 1; }
e2fsck -E journal_only -y "$copy" >/dev/null 2>&1
if ! e2fsck -fn "$copy" >"$scratch/fsck.log" 2>&1; then
  echo "BROKEN $at: e2fsck -fn:"; sed 's/^/  /' "$scratch/fsck.log" | head -20; exit 1
fi
debugfs -R 'cat /.systemfile/.iso_mount_merge.xml' "$copy" >"$scratch/conf.xml" 2>/dev/null
if [ -s "$scratch/conf.xml" ] && ! xmllint --noout "$scratch/conf.xml" 2>/dev/null; then
  echo "GARBLED $at: the configuration file does not parse"; exit 1
fi
found=
if [ ! -s "$scratch/conf.xml" ]; then found=0; fi
n=1
while [ -z "$found" ] && [ -e "$states/state-$n.xml" ]; do
  cmp -s "$scratch/conf.xml" "$states/state-$n.xml" && found=$n
  n=$((n + 1))
done
[ -n "$found" ] || { echo "GARBLED $at: the configuration file holds no state of the burst"; exit 1; }
# The same text can be the state of several operations in a row (a repeated change): the latest
# such state counts.
while [ -e "$states/state-$((found + 1)).xml" ] && cmp -s "$states/state-$found.xml" "$states/state-$((found + 1)).xml"; do
  found=$((found + 1))
done
if [ "$found" -lt "$done" ]; then echo "LOSS $at: the disk holds the state after operation $found"; exit 1; fi
exit 0
