#!/usr/bin/env bash
# Counts the guest instructions of one add+delete of a share, with 1,000 and 10,000 others
# registered (or the counts given), in the 32-bit ARM (armel) build under qemu-arm and in the
# native x86_64 build under qemu-x86_64, with the same TCG plugin (tb_count.c), and prints per
# build and round the instructions in all, those of libisomount.so itself and a share's part,
# the objects and the functions they go to (report.py). Exact counts, not times: the figures do
# not depend on the machine's load.
#
# Usage (as root: the add+delete runs in the test sandbox):
#   bench/insns/run.sh [SHARES...]            default: 1000 10000
#   ROUNDS=N (default 2), TOP=N functions listed (default 25), JOBS=N build jobs (default 6),
#   CALLS=F,G,... the functions whose calls from the library are counted per caller
# Installs what is missing with apt-get, takes the plugin header from the source package of the
# installed qemu-user (apt-get source under a private apt configuration in build/qemu-plugin;
# the host's own apt state is not touched), builds the plugin, the armel sysroot and both trees'
# bench_insns. Output: the report on standard output, the raw counts in build/insns/.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "must be run as root" >&2; exit 1; }
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
shares=("$@")
[ ${#shares[@]} -gt 0 ] || shares=(1000 10000)
rounds=${ROUNDS:-2}
jobs=${JOBS:-6}
out=$root/build/insns
plug=$root/build/qemu-plugin
mkdir -p "$out" "$plug"

need=()
for p in qemu-user g++-arm-linux-gnueabi binutils-arm-linux-gnueabi gcc xz-utils python3 cmake ninja-build; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

# qemu-plugin.h of exactly the qemu that runs the plugin: Debian ships it in no binary package.
version=$(dpkg-query -W -f='${source:Version}' qemu-user)
header=$plug/include/qemu-plugin.h
if [ ! -f "$header" ] || [ "$(cat "$plug/include/.version" 2>/dev/null)" != "$version" ]; then
    apt=$plug/apt
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources"
    # The archives this machine's apt already uses, for sources.
    : >"$apt/sources/src.list"
    for uri_suite in $(apt-get indextargets --format '$(REPO_URI)|$(RELEASE)' 'Created-By: Packages' 2>/dev/null | sort -u); do
        echo "deb-src ${uri_suite%%|*} ${uri_suite##*|} main" >>"$apt/sources/src.list"
    done
    [ -s "$apt/sources/src.list" ] || { echo "no Debian archive in apt's sources" >&2; exit 1; }
    opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/sources"
          -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o Debug::NoLocking=1)
    apt-get "${opts[@]}" update -qq
    (cd "$plug" && apt-get "${opts[@]}" source --download-only -qq "qemu=$version" 2>/dev/null)
    tarball=$(ls "$plug"/qemu_*.orig.tar.* | head -n1)
    tmp=$(mktemp -d "$plug/unpack.XXXXXX")
    tar -xf "$tarball" -C "$tmp" --wildcards '*/include/qemu/qemu-plugin.h'
    mkdir -p "$plug/include"
    mv "$tmp"/*/include/qemu/qemu-plugin.h "$header"
    rm -rf "$tmp"
    echo "$version" >"$plug/include/.version"
fi
cc -O2 -Wall -Wextra -shared -fPIC -I "$plug/include" -o "$plug/tb_count.so" bench/insns/tb_count.c

scripts/arm-sysroot.sh "$root/build/arm-sysroot"
for preset in arm default; do
    [ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs" --target bench_insns >/dev/null
done

runs=()
for n in "${shares[@]}"; do
    for arch in arm x86_64; do
        counts=$out/$arch-$n.counts
        rm -f "$counts"
        if [ "$arch" = arm ]; then
            QEMU_PLUGIN="$plug/tb_count.so,out=$counts" scripts/qemu-arm-run build/arm/bench/insns/bench_insns "$n" "$rounds" >"$out/$arch-$n.out" 2>"$out/$arch-$n.err"
        else
            QEMU_PLUGIN="$plug/tb_count.so,out=$counts" qemu-x86_64 build/default/bench/insns/bench_insns "$n" "$rounds" >"$out/$arch-$n.out" 2>"$out/$arch-$n.err"
        fi || { echo "bench_insns $n failed on $arch:" >&2; cat "$out/$arch-$n.err" >&2; exit 1; }
    done
    python3 bench/insns/report.py --shares "$n" --top "${TOP:-25}" --nm arm-linux-gnueabi-nm --readelf arm-linux-gnueabi-readelf \
        --objdump arm-linux-gnueabi-objdump --calls "${CALLS:-memcpy,memcmp,memchr,strlen,memset,__aeabi_uidivmod}" \
        "arm=$out/arm-$n.counts:$out/arm-$n.out" "x86_64=$out/x86_64-$n.counts:$out/x86_64-$n.out"
done
