#!/bin/sh
# Runs in the ARM guest (tests/vm/arm-suite.sh), on the 32-bit ARM kernel: the kernel suite's guest
# tests (tests/vm/guest-tests.sh), then the armel tests whose meaning depends on the kernel or on
# tracing, which under user emulation would see this machine's kernel or the emulator: strace's
# kills and injections (test_reliability), the real mount, umount, fuser and losetup
# (test_mount_real, test_platform), the kernel's copy and /proc (test_copy_kernel), and the copy
# above 2 GiB (test_copy_large).
#   tests/vm/arm-guest-tests.sh BUILD_DIR [NAME_REGEX]
# With NAME_REGEX only the tests whose names match run, of both lists. ARM_GUEST_ALL=1 runs the
# whole armel ctest list instead of the second one.
build=$1
here=$(cd "$(dirname "$0")" && pwd)
real_kernel='^test_(reliability|mount_real|platform|copy_kernel|copy_large)\.'
# Hundreds of strace kills take most of the guest's time: that test starts at once, beside the rest.
long='^test_reliability\.Crash\.HundredsOfRandomKillsOverHundredsOfShares$'
status=0
long_pid=
if [ -z "${2:-}" ] && [ -z "${ARM_GUEST_ALL:-}" ]; then
  # Its own limit is wide: with 240 trials on a busy 2-core host it took 850 s. Here it runs 80
  # trials (ISOMOUNT_CRASH_TRIALS), which still kill the armel program at dozens of distinct
  # points, so that the test command keeps its time; set ISOMOUNT_CRASH_TRIALS=240 for the full run.
  ISOMOUNT_CRASH_TRIALS=${ISOMOUNT_CRASH_TRIALS:-80} \
    ctest --test-dir "$build" -R "$long" --timeout 2400 --output-on-failure >/run/long-test.log 2>&1 &
  long_pid=$!
fi
sh "$here/guest-tests.sh" "$build" ${2:+"$2"} || status=1
if [ -n "${ARM_GUEST_ALL:-}" ]; then
  ctest --test-dir "$build" -LE '^kernel$' ${2:+-R "$2"} -j 2 --timeout 1200 --output-on-failure || status=1
else
  ctest --test-dir "$build" -R "${2:-$real_kernel}" -E "$long" -LE '^kernel$' -j 2 --timeout 1200 \
    --output-on-failure || status=1
fi
if [ -n "$long_pid" ]; then
  wait "$long_pid" || status=1
  cat /run/long-test.log
fi
exit "$status"
