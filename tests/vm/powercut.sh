#!/usr/bin/env bash
# The power-cut test of the kernel suite. A guest runs a burst of share operations on a data
# volume that sits on a dm-log-writes device (tests/vm/powercut-guest.sh); here the log is replayed
# onto a blank image entry by entry, and at every flush point the volume and its configuration
# are checked (tests/vm/powercut-check.sh). A control run with every fsync and sync made a no-op
# must be caught losing data, or the check would be shown to see nothing. Then the cheaper check:
# the emulator is killed (SIGKILL) at random moments of the burst, the disk image is repaired
# with e2fsck -fy and checked the same way.
#   tests/vm/powercut.sh BUILD_DIR [HOST_BUILD_DIR]     KILLS=N emulator kills (3)
# BUILD_DIR is the guest's build (its isoshare and control library); the replay runs from
# HOST_BUILD_DIR (default BUILD_DIR). The guest is run-guest's (VM_ARCH); the runs go to
# POWERCUT_OUT (default build/vm/powercut).
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: powercut.sh BUILD_DIR [HOST_BUILD_DIR]}" && pwd)
host_build=$(cd "${2:-$build}" && pwd)
out=${POWERCUT_OUT:-$repo/build/vm/powercut}
rm -rf "$out" && mkdir -p "$out"
replay=$host_build/tests/kernel/powercut_replay
nofsync=$build/tests/kernel/libisomount_test_nofsync.so
[ -x "$replay" ] && [ -f "$nofsync" ] || { echo "powercut: build $build and $host_build first"; exit 1; }
status=0

# One logged burst; prints the replay's summary and every failed check. Returns the number of
# failed checks (capped), or 100 when the run itself failed.
logged_run() {
  local name=$1 dir=$out/$1
  mkdir -p "$dir/results" "$dir/scratch"
  truncate -s 64M "$dir/data.img"
  truncate -s 1G "$dir/log.img"
  if ! (cd "$repo" && tests/vm/run-guest --disk "$dir/data.img" --disk "$dir/log.img" --results "$dir/results" \
        --env NO_FSYNC_LIB -- tests/vm/powercut-guest.sh log "$dir/results" "$build") >"$dir/guest.log" 2>&1; then
    echo "powercut: the $name guest failed:"; tail -30 "$dir/guest.log"; return 100
  fi
  echo "powercut: $name: $(cat "$dir/results/count") operations reported done"
  truncate -s 64M "$dir/replay.img"
  "$replay" "$dir/log.img" "$dir/replay.img" mkfs \
    "sh '$repo/tests/vm/powercut-check.sh' '$dir/replay.img' '$dir/results' '$dir/scratch' >>'$dir/checks.log'" \
    >"$dir/replay.log" 2>&1
  local rc=$?
  cat "$dir/replay.log"
  [ "$rc" -le 1 ] || return 100
  touch "$dir/checks.log"
  for k in BROKEN GARBLED LOSS; do printf '  %s: %s\n' "$k" "$(grep -c "^$k" "$dir/checks.log")"; done
  grep -m 5 -E '^(BROKEN|GARBLED|LOSS)' "$dir/checks.log" | sed 's/^/  /'
  return "$(grep -cE '^(BROKEN|GARBLED|LOSS)' "$dir/checks.log" | awk '{ print ($1 > 99 ? 99 : $1) }')"
}

unset NO_FSYNC_LIB
logged_run flushed; rc=$?
if [ "$rc" -ne 0 ]; then echo "powercut: FAILED: the flushed run lost or broke data (or did not run)"; status=1; fi
export NO_FSYNC_LIB=$nofsync
logged_run control; rc=$?
unset NO_FSYNC_LIB
if [ "$rc" -eq 100 ]; then echo "powercut: FAILED: the control run did not run"; status=1
elif ! grep -q '^LOSS' "$out/control/checks.log" 2>/dev/null; then
  echo "powercut: FAILED: the control run without fsync and sync lost nothing that the check saw"; status=1
else echo "powercut: the control run without fsync and sync was caught losing data"; fi

# Emulator kills. The burst and so its states are those of the flushed run.
states=$out/flushed/results
count=$(cat "$states/count" 2>/dev/null || echo 0)
for k in $(seq 1 "${KILLS:-3}"); do
  dir=$out/kill-$k
  mkdir -p "$dir/results" "$dir/scratch"
  truncate -s 64M "$dir/data.img"
  at=$(( (RANDOM % (count > 1 ? count - 1 : 1)) + 1 ))
  (cd "$repo" && tests/vm/run-guest --disk "$dir/data.img" --results "$dir/results" -- \
     tests/vm/powercut-guest.sh direct "$dir/results" "$build") >"$dir/guest.log" 2>&1 &
  launcher=$!
  # Killed a random fraction of a second after the at-th operation was reported done.
  while kill -0 "$launcher" 2>/dev/null && [ "$(cat "$dir/results/done" 2>/dev/null | wc -l)" -lt "$at" ]; do sleep 0.05; done
  sleep "0.$((RANDOM % 10))"
  kill -KILL "$(cat "$dir/results/qemu.pid")" 2>/dev/null
  wait "$launcher" 2>/dev/null
  reported=$(cat "$dir/results/done" 2>/dev/null | wc -l)
  e2fsck -fy "$dir/data.img" >"$dir/fsck-repair.log" 2>&1
  if ENTRY=kill MARK="kill after $reported" sh "$repo/tests/vm/powercut-check.sh" "$dir/data.img" "$states" "$dir/scratch" "$reported" >"$dir/check.log"; then
    echo "powercut: emulator killed after $reported operations reported done: the disk holds a state of the burst, none lost"
  else
    echo "powercut: FAILED: emulator killed after $reported operations:"; cat "$dir/check.log"; status=1
  fi
done
exit "$status"
