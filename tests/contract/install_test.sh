#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds two consumers against it, the way a firmware
# build would: one with pkg-config, one with CMake's find_package. Writes only below $3.
# A cross build passes its compiler, the emulator that runs its programs, its toolchain file and
# the directories of the libraries the installed ones need (its sysroot's):
#   install_test.sh BUILD SRC WORK [CC EMULATOR TOOLCHAIN_FILE LINK_DIRS]
set -euo pipefail
build=$1 src=$2 work=$3
cc=${4:-cc} emulator=${5:-} toolchain=${6:-} linkdirs=${7:-}
rm -rf "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name 'libisomount.so.1' | head -1)
[ -n "$lib" ] || { echo "libisomount.so.1 not installed"; exit 1; }
libdir=$(dirname "$lib")
soname=$(objdump -p "$libdir/libisomount.so" | awk '/SONAME/ {print $2}')
[ "$soname" = libisomount.so.1 ] || { echo "SONAME is '$soname'"; exit 1; }
for f in include/isomount.h include/isoplatform.h; do
  [ -f "$prefix/$f" ] || { echo "$f not installed"; exit 1; }
done
[ -e "$libdir/libisoplatform.so.1" ] || { echo "libisoplatform.so.1 not installed"; exit 1; }

# The restore unit names the program of the install it came with, whatever the prefix was at
# configure time: the full install above and the tool's component alone under a second prefix, one
# with a blank (systemd reads the path quoted).
unit_names_its_program() {  # PREFIX
  local unit=$1/lib/systemd/system/isomount-restore.service exec
  [ -f "$unit" ] || return 0  # a build without the tool
  exec=$(sed -n -e 's/^ExecStart="\(.*\)" restore$/\1/p;t' -e 's/^ExecStart=\([^ "]*\) restore$/\1/p' "$unit")
  [ "$exec" = "$1/bin/isoshare" ] && [ -x "$exec" ] ||
    { echo "$unit: ExecStart names '$exec', not the installed $1/bin/isoshare"; exit 1; }
  [ -f "$1/lib/systemd/system/mnt-isoMount-.mount.d/isomount-share.conf" ] ||
    { echo "the shares' mount drop-in is not installed under $1"; exit 1; }
}
unit_names_its_program "$prefix"
if [ -f "$prefix/lib/systemd/system/isomount-restore.service" ]; then
  cmake --install "$build" --prefix "$work/other prefix" --component isoshare >/dev/null
  unit_names_its_program "$work/other prefix"
fi

mkdir -p "$work/pc"
export PKG_CONFIG_PATH=$libdir/pkgconfig
run() { LD_LIBRARY_PATH=$libdir ISOMOUNT_ARM_LIBPATH=$libdir ${emulator:+"$emulator"} "$@"; }
"$cc" -std=c99 -Wall -Werror $(pkg-config --cflags isomount) "$src/c99_header_test.c" \
   -o "$work/pc/consumer" $(pkg-config --libs isomount) ${linkdirs:+-Wl,-rpath-link,"$linkdirs"}
run "$work/pc/consumer"

mkdir -p "$work/cm/src"
cp "$src/c99_header_test.c" "$work/cm/src/main.c"
cat > "$work/cm/src/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(isomount REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE isomount::isomount)
CM
# A toolchain's find-root mode would look for the package inside the sysroot only: name its
# directory instead.
cmake -S "$work/cm/src" -B "$work/cm/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -Disomount_DIR="$libdir/cmake/isomount" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} >/dev/null
cmake --build "$work/cm/build" >/dev/null
run "$work/cm/build/consumer"
echo "install consumers: ok"
