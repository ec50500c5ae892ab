#!/usr/bin/env bash
# A disc image that nobody here made, for the kernel suites: the rescue CD of Debian's
# grub-rescue-pc, downloaded and unpacked into the build tree, never installed.
#   tests/vm/real-disc.sh DIR       prints the image's path
set -uo pipefail
discs=${1:?usage: real-disc.sh DIR}
if ! ls "$discs"/root/usr/lib/grub-rescue/*.iso >/dev/null 2>&1; then
  rm -rf "$discs" && mkdir -p "$discs/root"
  (cd "$discs" && apt-get download grub-rescue-pc 2>&1 | grep -v 'unsandboxed as root' >&2)
  deb=$(ls "$discs"/grub-rescue-pc_*.deb 2>/dev/null | head -1)
  [ -n "$deb" ] && dpkg-deb -x "$deb" "$discs/root" || { echo "no grub-rescue-pc package" >&2; exit 1; }
fi
ls "$(cd "$discs" && pwd)"/root/usr/lib/grub-rescue/*.iso | head -1
