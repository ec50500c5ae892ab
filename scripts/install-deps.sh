#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and demo libisomount. Idempotent:
# packages already present are not fetched again. Runs as root (the tests need root anyway).
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config git
  libxml2-dev libxml2-utils
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  clang-14 libclang-rt-14-dev
  g++-arm-linux-gnueabi qemu-user binutils-arm-linux-gnueabi
  e2fsprogs squashfs-tools util-linux mount psmisc coreutils strace
  dpkg-dev fakeroot lintian devscripts man-db groff-base bash-completion
  fuseiso xorriso genisoimage
  samba smbclient python3-impacket iproute2
  qemu-system-x86 qemu-system-arm busybox-static udftools cifs-utils dmsetup
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# clang and clang++ by their plain names for the fuzz preset.
command -v clang++ >/dev/null || ln -sf /usr/bin/clang++-14 /usr/local/bin/clang++
command -v clang >/dev/null || ln -sf /usr/bin/clang-14 /usr/local/bin/clang
