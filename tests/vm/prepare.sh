#!/usr/bin/env bash
# Fetches Debian's generic kernel package and unpacks it into the build tree (never installed as
# this machine's kernel), then builds the guest's initramfs: static busybox, the init script and
# the modules that reach the host's root over 9p, in dependency order. Both are kept in OUT, so a
# second run fetches nothing and rebuilds the initramfs only when the init script changed.
#   tests/vm/prepare.sh OUT      prints the kernel's release on its last line
# Another architecture's guest (tests/vm/arm-root.sh) names its kernel's metapackage in
# VM_KERNEL_PACKAGE (default linux-image-amd64, fetched through whatever APT_CONFIG says) and its
# own static busybox in VM_BUSYBOX (default /bin/busybox).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: prepare.sh OUT}
mkdir -p "$out"
out=$(cd "$out" && pwd)

kernel_dir=$out/kernel
if ! ls "$kernel_dir"/boot/vmlinuz-* >/dev/null 2>&1; then
  debs=$out/debs
  rm -rf "$debs" "$kernel_dir.part"
  mkdir -p "$debs" "$kernel_dir.part"
  # The metapackage names the kernel of the day; the image package holds it and its modules.
  meta=${VM_KERNEL_PACKAGE:-linux-image-amd64}
  image=$(apt-cache depends "$meta" | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  [ -n "$image" ] || { echo "prepare: no linux-image package behind $meta" >&2; exit 1; }
  # apt's download user cannot write into a root-owned build tree; that warning is harmless.
  (cd "$debs" && apt-get download "$image" 2>&1 | grep -v 'unsandboxed as root' || true)
  deb=$(ls "$debs"/"${image%%:*}"_*.deb 2>/dev/null | head -1)
  [ -n "$deb" ] || { echo "prepare: could not download $image" >&2; exit 1; }
  dpkg-deb -x "$deb" "$kernel_dir.part"
  release=$(ls "$kernel_dir.part/lib/modules")
  # The package leaves modules.dep to its maintainer script; busybox's depmod writes the same map.
  busybox depmod -b "$kernel_dir.part" "$release"
  mv "$kernel_dir.part" "$kernel_dir"
fi
release=$(ls "$kernel_dir/lib/modules")
moddir=$kernel_dir/lib/modules/$release

# The modules the initramfs loads before the host's root is reachable, each after what it needs.
boot_modules="virtio_pci virtio_blk 9pnet_virtio 9p overlay"
busybox=${VM_BUSYBOX:-/bin/busybox}
stamp=$(cat "$here/init" "$0" "$busybox" | sha256sum | cut -c1-16)-$release
initrd=$out/initramfs.cpio.gz
if [ "$(cat "$out/initramfs.stamp" 2>/dev/null)" != "$stamp" ] || [ ! -s "$initrd" ]; then
  tree=$(mktemp -d "$out/initramfs.XXXXXX")
  mkdir -p "$tree"/{bin,dev,proc,sys,lower,rw,newroot,modules}
  cp "$busybox" "$tree/bin/busybox"
  cp "$here/init" "$tree/init"
  chmod 755 "$tree/init"
  # Depth-first over modules.dep: every module after the modules it depends on, each once; what
  # the kernel has built in (modules.builtin) needs no loading.
  order=$(awk -v want="$boot_modules" '
    FILENAME != ARGV[1] { builtin[base($0)] = 1; next }
    { name = $1; sub(":$", "", name); deps[name] = ""; for (i = 2; i <= NF; i++) deps[name] = deps[name] " " $i }
    function base(p,  b) { b = p; sub(".*/", "", b); sub("\\.ko.*$", "", b); gsub("-", "_", b); return b }
    function visit(p,  n, d, i) {
      if (p in seen) return; seen[p] = 1
      n = split(deps[p], d, " "); for (i = 1; i <= n; i++) visit(d[i])
      print p
    }
    END {
      for (p in deps) path[base(p)] = p
      n = split(want, w, " ")
      for (i = 1; i <= n; i++) { m = w[i]; gsub("-", "_", m); if (m in builtin) continue; if (!(m in path)) { print "missing " m > "/dev/stderr"; exit 1 } visit(path[m]) }
    }' "$moddir/modules.dep" "$moddir/modules.builtin")
  : >"$tree/modules/order"
  for m in $order; do
    cp "$moddir/$m" "$tree/modules/"
    echo "${m##*/}" >>"$tree/modules/order"
  done
  (cd "$tree" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1 >"$initrd.part")
  mv "$initrd.part" "$initrd"
  rm -rf "$tree"
  echo "$stamp" >"$out/initramfs.stamp"
fi
echo "$release"
