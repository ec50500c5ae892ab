#!/bin/sh
# Runs in the kernel suite's guest: the tests labelled "kernel", then the copy's link rule under
# the guest's fs.protected_symlinks = 1 (Debian's default; natively this machine runs it with 0).
#   tests/vm/guest-tests.sh BUILD_DIR [NAME_REGEX]
build=$1
status=0
if [ -n "${2:-}" ]; then
  ctest --test-dir "$build" -L '^kernel$' -R "$2" -j 2 --timeout 900 --output-on-failure || status=1
else
  ctest --test-dir "$build" -L '^kernel$' -j 2 --timeout 900 --output-on-failure || status=1
fi
echo "fs.protected_symlinks = $(cat /proc/sys/fs/protected_symlinks)"
ctest --test-dir "$build" -R '^test_copy\.CopyFileTest\.DestinationLinks$' --output-on-failure || status=1
exit "$status"
