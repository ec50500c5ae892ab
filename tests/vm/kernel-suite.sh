#!/usr/bin/env bash
# The kernel suite: what only a real kernel shows, run in a virtual machine on Debian's own kernel
# (tests/vm/run-guest): the disc shares through the kernel's iso9660 and udf drivers, the mount
# engine on the kernel's texts, restore after a reboot stand-in, the kernel's SMB client against
# smbd, a power cut (tests/vm/powercut.sh), and the Debian packages installed in a guest that
# boots systemd (tests/vm/boot-test.sh). The test programs are the
# native build's (default preset), seen by the guest through its read-only root; ctest runs in
# the guest the tests labelled "kernel", which there must run rather than skip.
#   tests/vm/kernel-suite.sh            JOBS=N build jobs (default: the core count)
#   KERNEL_TESTS=REGEX                  only the kernel-labelled tests whose names match, no power
#                                       cut and no boot test
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
jobs=${JOBS:-$(nproc)}
build=$repo/build/default
vm_dir=$repo/build/vm
start=$(date +%s)

for tool in qemu-system-x86_64 mkudffs mount.cifs xorriso; do
  command -v "$tool" >/dev/null || { echo "kernel suite: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done
mkdir -p build
cmake --preset default >build/kernel-configure.log 2>&1 || { cat build/kernel-configure.log; exit 1; }
cmake --build --preset default -j "$jobs" || exit 1

# A disc image that nobody here made (tests/vm/real-disc.sh).
real_disc=$(tests/vm/real-disc.sh "$vm_dir/discs") || { echo "kernel suite: no real disc image"; exit 1; }

status=0
mkdir -p "$vm_dir"
results=$(mktemp -d "$vm_dir/results.XXXXXX")
export ISOMOUNT_KERNEL_SUITE=1 ISOMOUNT_REAL_DISC=$real_disc
echo "kernel suite: booting the guest for the tests labelled 'kernel'"
tests/vm/run-guest --results "$results" --env ISOMOUNT_KERNEL_SUITE --env ISOMOUNT_REAL_DISC -- \
  tests/vm/guest-tests.sh "$build" ${KERNEL_TESTS:+"$KERNEL_TESTS"} || status=1
VM_ACCEL=$(cat "$results/accel" 2>/dev/null || echo tcg)
export VM_ACCEL

# The power cut: a burst of share operations on a dm-log-writes volume, replayed and checked here.
if [ -z "${KERNEL_TESTS:-}" ]; then
  echo "kernel suite: the power cut"
  tests/vm/powercut.sh "$build" || status=1
  echo "kernel suite: the boot test (our packages installed, systemd as PID 1)"
  tests/vm/boot-test.sh || status=1
fi

echo "kernel suite: $(( $(date +%s) - start ))s, accelerator $VM_ACCEL, status $status"
exit "$status"
