#!/usr/bin/env bash
# The ARM kernel suite: the device's own architecture, the armel build, on Debian's 32-bit ARM
# kernel in an emulated virt board (tests/vm/run-guest with VM_ARCH=arm, root and kernel from
# tests/vm/arm-root.sh, cached in build/armvm). In the guest run the kernel-labelled tests, the
# copy's link test and the armel tests that need a real kernel (tests/vm/arm-guest-tests.sh), then the
# power cut on ARM (tests/vm/powercut.sh with the ARM guest and the cross-built control library).
#   tests/vm/arm-suite.sh           JOBS=N build jobs (default: the core count)
#   KERNEL_TESTS=REGEX              only the guest's tests whose names match, no power cut
#   ARM_GUEST_ALL=1                 the whole armel ctest list in the guest
#   VM_MEM_MB                       the guest's memory (3072: the copy above 2 GiB fits; the
#                                   armmp-lpae kernel hangs with more than 4 GiB)
#   ARM_TIMEOUT                     seconds the test guest may take (3000)
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
jobs=${JOBS:-$(nproc)}
build=$repo/build/arm
vm_dir=$repo/build/armvm
start=$(date +%s)
fail() { echo "arm suite: $*"; echo "arm suite: $(( $(date +%s) - start ))s, status 1"; exit 1; }

for tool in qemu-system-arm arm-linux-gnueabi-g++ apt-get dpkg-deb; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
bash scripts/arm-sysroot.sh "$repo/build/arm-sysroot" >build/arm-sysroot.log 2>&1 ||
  { tail -20 build/arm-sysroot.log; fail "no armel sysroot"; }
cmake --preset arm >build/arm-configure.log 2>&1 || { cat build/arm-configure.log; fail "the armel build does not configure"; }
cmake --build --preset arm -j "$jobs" || fail "the armel build failed"
# The power cut's replay and checks run here, from the native build.
if [ -z "${KERNEL_TESTS:-}" ]; then
  cmake --preset default >build/kernel-configure.log 2>&1 || { cat build/kernel-configure.log; fail "the native build does not configure"; }
  cmake --build --preset default -j "$jobs" --target powercut_replay || fail "the native power-cut replay failed to build"
fi
mkdir -p "$vm_dir"
tests/vm/arm-root.sh "$vm_dir" >"$vm_dir/prepare.log" 2>&1 ||
  { tail -20 "$vm_dir/prepare.log"; fail "no armel root or armmp kernel"; }
real_disc=$(tests/vm/real-disc.sh "$repo/build/vm/discs") || fail "no real disc image"

status=0
results=$(mktemp -d "$vm_dir/results.XXXXXX")
export ISOMOUNT_KERNEL_SUITE=1 ISOMOUNT_REAL_DISC=$real_disc VM_ARCH=arm VM_MEM_MB=${VM_MEM_MB:-3072}
echo "arm suite: booting the ARM guest for the kernel-labelled tests and those that need a real kernel"
VM_TIMEOUT=${ARM_TIMEOUT:-3000} tests/vm/run-guest --results "$results" \
  --env ISOMOUNT_KERNEL_SUITE --env ISOMOUNT_REAL_DISC --env ARM_GUEST_ALL --env ISOMOUNT_CRASH_TRIALS -- \
  tests/vm/arm-guest-tests.sh "$build" ${KERNEL_TESTS:+"$KERNEL_TESTS"}
rc=$?
case $rc in
  0) ;;
  2) echo "arm suite: FAILED: the ARM guest did not come up"; status=1 ;;
  124) echo "arm suite: FAILED: the ARM guest ran past its time and was stopped"; status=1 ;;
  *) status=1 ;;
esac

if [ -z "${KERNEL_TESTS:-}" ]; then
  echo "arm suite: the power cut on ARM"
  POWERCUT_OUT=$repo/build/armvm/powercut tests/vm/powercut.sh "$build" "$repo/build/default" || status=1
fi

echo "arm suite: $(( $(date +%s) - start ))s, status $status"
exit "$status"
