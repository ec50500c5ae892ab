#!/usr/bin/env bash
# Builds the 32-bit ARM (armel) sysroot for the cross build: Debian's armel packages of the
# libraries we link against, downloaded and unpacked (installing them through multi-arch fails on
# version skew between the architectures; download and extract works). Idempotent.
set -euo pipefail
dest=${1:?usage: arm-sysroot.sh DIR}
# Absolute: the packages are unpacked from inside the download directory.
mkdir -p "$dest" && dest=$(cd "$dest" && pwd)
stamp="$dest/.complete"
pkgs=(libxml2 libxml2-dev libicu72 liblzma5 zlib1g libgtest-dev libgmock-dev)
allpkgs=(nlohmann-json3-dev)  # architecture-independent (headers only), for isoshare
# The stamp holds the package list, so a sysroot made for a shorter list is completed.
want="${pkgs[*]} ${allpkgs[*]}"
[ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && exit 0
if ! dpkg --print-foreign-architectures | grep -qx armel; then
    dpkg --add-architecture armel
    apt-get update -qq
fi
mkdir -p "$dest/.debs"
cd "$dest/.debs"
need=()
for p in "${pkgs[@]}"; do
    ls "${p}"_*_armel.deb >/dev/null 2>&1 || need+=("$p:armel")
done
for p in "${allpkgs[@]}"; do
    ls "${p}"_*_all.deb >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
    apt-get download "${need[@]}" 2>/dev/null || { apt-get update -qq; apt-get download "${need[@]}"; }
fi
for deb in ./*_armel.deb ./*_all.deb; do
    dpkg -x "$deb" "$dest"
done
# Debian's dev packages use absolute symlinks for the .so names; point them into the sysroot.
find "$dest/usr/lib/arm-linux-gnueabi" -maxdepth 1 -type l | while read -r l; do
    t=$(readlink "$l")
    case "$t" in /*) ln -sfn "$dest$t" "$l" ;; esac
done
echo "$want" >"$stamp"
