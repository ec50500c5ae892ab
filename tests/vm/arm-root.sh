#!/usr/bin/env bash
# The ARM guest's root and kernel: Debian's armel userland (the device's EABI) for what the tests
# run, and Debian's armmp-lpae kernel from the armhf archive (Debian builds no armel kernel for
# qemu's virt board; the armel userland runs on it unchanged). The packages are fetched with apt
# under a private configuration of its own below OUT (its own lists, cache and an empty package
# database) and unpacked with dpkg-deb -x: this machine's package database and /etc are never
# touched. The kernel and initramfs come from tests/vm/prepare.sh, told the package and busybox.
# Kept in OUT, so a second run fetches nothing.
#   tests/vm/arm-root.sh OUT        prints the kernel's release on its last line
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: arm-root.sh OUT}
mkdir -p "$out"
out=$(cd "$out" && pwd)
apt=$out/apt

# What the guest runs: a shell and the base tools, the kernel-facing tools the tests call (mount,
# losetup, fuser, strace, dmsetup, mkfs.ext4, mkudffs, xorriso, genisoimage, mksquashfs), ctest,
# xmllint, man and script for the tool's tests, and smbd, smbclient, mount.cifs and ip (a private
# network on loopback) for the kernel's SMB client.
pkgs=(busybox-static bash dash coreutils util-linux mount bsdutils e2fsprogs psmisc strace dmsetup
  cmake libstdc++6 libxml2 libxml2-utils grep sed findutils gawk diffutils procps udftools xorriso
  genisoimage squashfs-tools tar gzip libc-bin man-db groff-base samba smbclient cifs-utils iproute2)
stamp=$(printf '%s\n' "${pkgs[@]}" | cat - "$0" | sha256sum | cut -c1-16)

if [ ! -f "$apt/apt.conf" ]; then
  rm -rf "$apt"
  mkdir -p "$apt"/{lists/partial,cache/archives/partial,etc/apt.conf.d,etc/preferences.d,etc/sources.list.d,log}
  : >"$apt/status"
  # The same archive as this machine's, for the two ARM architectures only.
  for s in /etc/apt/sources.list.d/*.sources; do
    [ -f "$s" ] || continue
    awk '/^Types:/ { print; print "Architectures: armel armhf"; next } /^Architectures:/ { next } { print }' "$s" \
      >"$apt/etc/sources.list.d/${s##*/}"
  done
  [ -f /etc/apt/sources.list ] && sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}/deb [arch=armel,armhf] /p' /etc/apt/sources.list \
    >"$apt/etc/sources.list"
  cat >"$apt/apt.conf.part" <<CONF
APT::Architecture "armel";
APT::Architectures { "armel"; "armhf"; };
Dir::State "$apt";
Dir::State::lists "$apt/lists";
Dir::State::status "$apt/status";
Dir::Cache "$apt/cache";
Dir::Etc::main "$apt/etc/apt.conf";
Dir::Etc::Parts "$apt/etc/apt.conf.d";
Dir::Etc::Preferences "$apt/etc/preferences";
Dir::Etc::PreferencesParts "$apt/etc/preferences.d";
Dir::Etc::SourceList "$apt/etc/sources.list";
Dir::Etc::SourceParts "$apt/etc/sources.list.d";
Dir::Log "$apt/log";
Debug::NoLocking "true";
Acquire::Languages "none";
APT::Sandbox::User "root";
CONF
  mv "$apt/apt.conf.part" "$apt/apt.conf"
fi
export APT_CONFIG=$apt/apt.conf
[ -n "$(ls "$apt/lists" | grep -v '^partial$\|^lock$')" ] || apt-get update -qq >&2

root=$out/root
if [ "$(cat "$out/root.stamp" 2>/dev/null)" != "$stamp" ] || [ ! -x "$root/bin/busybox" ]; then
  # samba's binary package can lag behind its architecture-independent one in the security
  # archive; asking for the samba-common of samba's own version keeps the set installable.
  samba_version=$(apt-cache policy samba | awk '/Candidate:/ { print $2 }')
  apt-get install --download-only -y -qq --no-install-recommends "${pkgs[@]}" ${samba_version:+"samba-common=$samba_version"} >&2 ||
    { echo "arm-root: the armel packages could not be fetched" >&2; exit 1; }
  rm -rf "$root.part" && mkdir -p "$root.part"
  for deb in "$apt"/cache/archives/*.deb; do dpkg-deb -x "$deb" "$root.part"; done
  # Merged /usr, as on every Debian 12 system that installs rather than unpacks: the tests name
  # tools by their /usr/bin paths.
  for d in bin sbin lib; do
    [ -d "$root.part/$d" ] && [ ! -L "$root.part/$d" ] || continue
    mkdir -p "$root.part/usr/$d"
    cp -a "$root.part/$d/." "$root.part/usr/$d/" && rm -rf "$root.part/$d"
    ln -s "usr/$d" "$root.part/$d"
  done
  # What maintainer scripts would have made: the shell, the users the tests and smbd look up.
  ln -sfn dash "$root.part/bin/sh"
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n' >"$root.part/etc/passwd"
  printf 'root:x:0:\nusers:x:100:\nnogroup:x:65534:\n' >"$root.part/etc/group"
  : >"$root.part/etc/fstab"
  mkdir -p "$root.part"/{proc,sys,dev,tmp,run,mnt,root,var/tmp,var/lib/samba,var/cache/samba,var/log/samba,run/samba}
  rm -rf "$root" && mv "$root.part" "$root"
  echo "$stamp" >"$out/root.stamp"
fi

VM_KERNEL_PACKAGE=linux-image-armmp-lpae:armhf VM_BUSYBOX=$root/bin/busybox "$here/prepare.sh" "$out"
