#!/usr/bin/env bash
# The boot test of the kernel suite: our Debian packages in a guest that boots Debian's own
# systemd from a root disk made of Debian's packages. The root's packages are fetched by apt-get
# (--download-only, which resolves what they need) under a private apt configuration (this
# machine's package indices, read only; never its package database), unpacked, and installed by
# dpkg in the guest (stage "base", cached in the build tree by the package list). Each run starts
# from a copy of it: our packages installed with apt as an image build does (stage "install"), then systemd
# boots three times with a data volume from /etc/fstab (tests/vm/boot/phase.sh): a share added and
# read over SMB, a reboot that brings it back, a reboot with an image gone (the restore unit fails
# and the journal says why), and a power-off. No unit may fail at any shutdown.
#   tests/vm/boot-test.sh [PACKAGES_DIR]   default: build/deb-amd64/packages, built first
# VM_DIR, VM_ACCEL, VM_CPUS, VM_MEM_MB as for tests/vm/run-guest; BOOT_TIMEOUT seconds for the
# boots after the install (600). BOOT_CONTROL=no-drop-in removes the shares' mount drop-in after
# the install: that run must fail, with a unit failed at shutdown.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
vm_dir=${VM_DIR:-$repo/build/vm}
start=$(date +%s)
fail() { echo "boot test: $*"; exit 1; }
for tool in qemu-system-x86_64 mkfs.ext4 xorriso apt-get dpkg-deb; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
[ -x /bin/busybox ] || fail "/bin/busybox (busybox-static) is missing"

# The packages of this checkout, built (incrementally) unless a directory of them is named.
packages=${1:-$repo/build/deb-amd64/packages}
if [ -z "${1:-}" ]; then
  echo "boot test: building the amd64 packages (log: build/boot-test-debs.log)"
  mkdir -p "$repo/build"
  "$repo/scripts/build-debs.sh" amd64 >"$repo/build/boot-test-debs.log" 2>&1 ||
    { tail -30 "$repo/build/boot-test-debs.log"; fail "the packages do not build"; }
fi
debs=()
for p in libisomount1 libisomount-dev isoshare isomount-platform-standin; do
  f=$(ls "$packages/${p}"_*_amd64.deb 2>/dev/null | head -1)
  [ -n "$f" ] || fail "no $p package in $packages"
  debs+=("$f")
done
release=$("$here/prepare.sh" "$vm_dir" | tail -1) || fail "no kernel"
vm_dir=$(cd "$vm_dir" && pwd)
kernel_dir=$vm_dir/kernel
cache=$vm_dir/boot
mkdir -p "$cache"

# --- the guest's initramfs: busybox, the init, and the drivers of a virtio disk with ext4 --------
moddir=$kernel_dir/lib/modules/$release
initrd=$cache/initramfs.cpio.gz
tree=$(mktemp -d "$cache/initramfs.XXXXXX")
mkdir -p "$tree"/{bin,dev,proc,sys,newroot,modules}
cp /bin/busybox "$tree/bin/"
cp "$here/boot/init" "$tree/init"
: >"$tree/modules/order"
# modules.dep lists every module a module needs, the last to be loaded first.
for m in virtio_pci virtio_blk crc32c_generic ext4; do
  line=$(grep -E "/$m\.ko[^:]*:" "$moddir/modules.dep") || fail "no module $m in the kernel package"
  for f in $(tr -d : <<<"$line" | awk '{ for (i = NF; i > 1; i--) print $i; print $1 }'); do
    b=${f##*/}
    grep -qx "$b" "$tree/modules/order" && continue
    cp "$moddir/$f" "$tree/modules/" && echo "$b" >>"$tree/modules/order"
  done
done
(cd "$tree" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1 >"$initrd")
rm -rf "$tree"

# Boots the guest once: the stage, the time it may take, then its disks. With the systemd stage the
# guest reboots itself; it ends with its power-off. Its console goes to CONSOLE. KVM is used when it
# shows a sign of life within VM_KVM_PROBE seconds (10), else emulation, as tests/vm/run-guest does.
accel=${VM_ACCEL:-}
if [ -z "$accel" ]; then
  if { exec 3<>/dev/kvm; } 2>/dev/null; then exec 3>&-; accel=kvm; else accel=tcg; fi
  probe=1
fi
qemu_pid=
trap '[ -n "$qemu_pid" ] && kill -KILL "$qemu_pid" 2>/dev/null; exit 130' INT TERM
boot() {  # STAGE SECONDS CONSOLE DISK...
  local stage=$1 seconds=$2 console=$3 d args=() reboot=-no-reboot
  shift 3
  for d in "$@"; do args+=(-drive "file=$d,format=raw,if=virtio"); done
  [ "$stage" = systemd ] && reboot=
  while :; do
    : >"$console"
    local a=$accel
    [ "$a" = tcg ] && a=tcg,thread=multi
    qemu-system-x86_64 -accel "$a" -nodefaults -no-user-config -display none $reboot \
      -nic none -m "${VM_MEM_MB:-2048}" -smp "${VM_CPUS:-2}" -kernel "$kernel_dir/boot/vmlinuz-$release" -initrd "$initrd" \
      -append "console=ttyS0 panic=-1 boottest.stage=$stage systemd.show_status=1 net.ifnames=0" \
      -serial "file:$console" "${args[@]}" </dev/null 2>"$console.qemu" &
    qemu_pid=$!
    local t0 now alive=
    t0=$(date +%s)
    while kill -0 "$qemu_pid" 2>/dev/null; do
      now=$(date +%s)
      if [ -z "$alive" ] && grep -aq 'boottest-init: alive' "$console"; then alive=1; fi
      if [ -z "$alive" ] && [ -n "${probe:-}" ] && [ "$accel" = kvm ] && [ $((now - t0)) -ge "${VM_KVM_PROBE:-10}" ]; then
        kill -KILL "$qemu_pid"; wait "$qemu_pid" 2>/dev/null
        echo "boot test: KVM gave no sign of life within ${VM_KVM_PROBE:-10}s; using emulation"
        accel=tcg; continue 2
      fi
      if [ $((now - t0)) -ge "$seconds" ]; then
        kill -KILL "$qemu_pid"; wait "$qemu_pid" 2>/dev/null; qemu_pid=
        echo "boot test: the $stage guest ran past ${seconds}s; stopped"
        return 124
      fi
      sleep 0.5
    done
    wait "$qemu_pid"; local rc=$?
    qemu_pid=
    probe=
    [ -n "$alive" ] || grep -aq 'boottest-init: alive' "$console" || { echo "boot test: the guest gave no sign of life"; return 2; }
    return "$rc"
  done
}
# An ext4 image of a directory, in the features of the guest's kernel.
ext4_image() {  # IMAGE SIZE DIR [LABEL]
  rm -f "$1"
  mkfs.ext4 -q -F -O ^orphan_file ${4:+-L "$4"} -d "$3" "$1" "$2" >/dev/null
}

# --- the guest's root, made once per package list ------------------------------------------------
want=(systemd-sysv udev samba smbclient e2fsprogs psmisc procps kmod apt libxml2 libxml2-dev libstdc++6 util-linux mount)
key=$(printf '%s\n' "${want[@]}" "$release" | cat - "$here/boot/base.sh" "$here/boot/init" | sha256sum | cut -c1-16)
base=$cache/base-$key.img
if [ ! -s "$base" ]; then
  rm -f "$cache"/base-*
  echo "boot test: making the guest's root from Debian's packages"
  apt_dir=$cache/apt
  rm -rf "$apt_dir" && mkdir -p "$apt_dir"/{debs/partial,state,cache}
  : >"$apt_dir/status"
  # This machine's sources and indices, read only; the rest apt's of its own: an empty package
  # database (so every package of the root is fetched) and a download directory in the build tree.
  cat >"$apt_dir/apt.conf" <<APT
Dir::State "$apt_dir/state";
Dir::State::lists "/var/lib/apt/lists";
Dir::State::status "$apt_dir/status";
Dir::Cache "$apt_dir/cache";
Dir::Cache::archives "$apt_dir/debs";
APT::Architecture "amd64";
APT::Architectures { "amd64"; };
APT::Install-Recommends "false";
APT::Sandbox::User "root";
Debug::NoLocking "true";
APT
  APT_CONFIG=$apt_dir/apt.conf apt-get -y -qq --download-only install '?priority(required)' "${want[@]}" \
    >"$apt_dir/download.log" 2>&1 || { tail -20 "$apt_dir/download.log"; fail "the root's packages cannot be fetched"; }
  root=$cache/root
  rm -rf "$root" && mkdir -p "$root"
  # A merged /usr, as Debian 12 installs it.
  for d in bin sbin lib lib64; do mkdir -p "$root/usr/$d"; ln -s "usr/$d" "$root/$d"; done
  n=0
  for f in "$apt_dir"/debs/*.deb; do
    dpkg-deb --fsys-tarfile "$f" | tar -C "$root" --keep-directory-symlink -x || fail "cannot unpack $f"
    n=$((n + 1))
  done
  mkdir -p "$root/var/lib/dpkg"/{info,updates,triggers} "$root/var/cache/boottest/debs" "$root/usr/lib/modules"
  : >"$root/var/lib/dpkg/status"; : >"$root/var/lib/dpkg/available"
  cp "$apt_dir"/debs/*.deb "$root/var/cache/boottest/debs/"
  cp -a "$moddir" "$root/usr/lib/modules/"
  payload=$cache/payload-base
  rm -rf "$payload" && mkdir -p "$payload" && cp "$here/boot/base.sh" "$payload/"
  ext4_image "$cache/payload-base.img" 16M "$payload"
  ext4_image "$base.part" 4G "$root"
  echo "boot test: $n packages unpacked; installing them in the guest"
  truncate -s 1M "$cache/no-volume.img"
  boot base 1200 "$cache/base-console.log" "$base.part" "$cache/no-volume.img" "$cache/payload-base.img"
  grep -q 'boottest-init: stage base status 0' "$cache/base-console.log" ||
    { tail -40 "$cache/base-console.log"; fail "the guest's root could not be installed"; }
  grep 'boottest: base ready' "$cache/base-console.log"
  mv "$base.part" "$base"
  rm -rf "$root" "$apt_dir/debs"/*.deb "$payload"
fi

# --- one run -------------------------------------------------------------------------------------
run=$(mktemp -d "$cache/run.XXXXXX")
cp --sparse=always --reflink=auto "$base" "$run/root.img" || fail "cannot copy the guest's root"
# The data volume: two small ISO 9660 images (Rock Ridge, Joliet) in iso/.
mkdir -p "$run/data/iso" "$run/disc"
for name in disc gone; do
  echo "Hello from the $name share." >"$run/disc/README.txt"
  xorriso -as mkisofs -quiet -R -J -V "$name" -o "$run/data/iso/$name.iso" "$run/disc" >"$run/xorriso.log" 2>&1 ||
    { cat "$run/xorriso.log"; fail "xorriso cannot make the $name image"; }
done
ext4_image "$run/data.img" 64M "$run/data" HD_a2
mkdir -p "$run/payload/debs"
cp "${debs[@]}" "$run/payload/debs/"
cp "$here/boot/install.sh" "$here/boot/phase.sh" "$here/boot/boottest.service" "$run/payload/"
case ${BOOT_CONTROL:-} in
  "") ;;
  no-drop-in) : >"$run/payload/no-drop-in" ;;
  *) fail "BOOT_CONTROL is no-drop-in or unset" ;;
esac
ext4_image "$run/payload.img" 64M "$run/payload"

echo "boot test: installing the packages in the guest ($accel)"
boot install 600 "$run/install.log" "$run/root.img" "$run/data.img" "$run/payload.img"
grep '^boottest: ' "$run/install.log"
grep -q 'boottest-init: stage install status 0' "$run/install.log" ||
  { tail -40 "$run/install.log"; fail "the packages could not be installed in the guest"; }

echo "boot test: booting with systemd (three boots)"
boot systemd "${BOOT_TIMEOUT:-600}" "$run/console.log" "$run/root.img" "$run/data.img" "$run/payload.img"
qemu_status=$?
status=0
# The console without carriage returns and colours; the phases' lines carry the journal's prefix.
tr -d '\r' <"$run/console.log" | sed 's/\x1b\[[0-9;]*m//g' >"$run/console.txt"
grep -ao 'boottest: .*' "$run/console.txt"
[ "$qemu_status" -eq 0 ] || { echo "boot test: the guest did not end by itself (status $qemu_status)"; status=1; }
grep -aq 'boottest: FAIL' "$run/console.txt" && status=1
grep -aq 'boottest: phase 3 done' "$run/console.txt" || { echo "boot test: the third boot's checks did not all pass"; status=1; }
# Every shutdown, from its marker to the next boot's first line: no unit may fail.
bad=$(awk '/boottest: shutdown [0-9]/ { s = $NF } /boottest-init: alive/ { s = "" }
  s != "" && /\[FAILED\]|Failed unmounting|Failed to stop/ { print "shutdown " s ": " $0 }' "$run/console.txt")
if [ -n "$bad" ]; then echo "$bad"; echo "boot test: a unit failed at shutdown"; status=1; fi
n=$(grep -ac 'boottest: shutdown [0-9]' "$run/console.txt")
[ "$n" -eq 3 ] || { echo "boot test: $n shutdowns seen, not 3"; status=1; }
echo "boot test: $(( $(date +%s) - start ))s, accelerator $accel, status $status (console: $run/console.log)"
# The disks of a passed run go; a failed run keeps them for a look.
[ "$status" -ne 0 ] || rm -f "$run/root.img" "$run/data.img" "$run/payload.img"
exit "$status"
