#!/usr/bin/env bash
# Builds the Debian packages of libisomount with cpack -G DEB:
#   scripts/build-debs.sh [amd64] [armel]      (both when none is named)
# Each architecture is a build (RelWithDebInfo, as tested; stripped in the packages) in build/deb-<arch> (presets deb-amd64, deb-armel); the
# packages land in build/deb-<arch>/packages. The binary packages' dependencies are computed by
# dpkg-shlibdeps from the built files: against this machine's packages for amd64, and for armel
# against Debian's armel packages of the libraries linked (downloaded, unpacked beside the build,
# never installed). JOBS limits the build jobs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=${JOBS:-$(nproc)}
[ $# -gt 0 ] || set -- amd64 armel
# A fresh clone has no build directory yet: the configure logs and the armel sysroot go there.
mkdir -p "$here/build"

# component, package name (the package names are set in cmake/packaging.cmake)
components=(runtime:libisomount1 standin:isomount-platform-standin isoshare:isoshare)

is_elf() { [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ]; }

# Debian's armel packages whose shlibs/symbols information the armel binaries need, unpacked as
# package trees (files plus DEBIAN/) for dpkg-shlibdeps -S.
armel_system_trees() {
    local work=$1 debs=$here/build/deb-armel/.debs p deb name
    mkdir -p "$debs"
    local need=()
    for p in libc6 libstdc++6 libgcc-s1 libxml2; do
        ls "$debs/${p}_"*_armel.deb >/dev/null 2>&1 || need+=("$p:armel")
    done
    if [ ${#need[@]} -gt 0 ]; then
        (cd "$debs" && { apt-get download "${need[@]}" 2>/dev/null ||
                         { apt-get update -qq && apt-get download "${need[@]}"; }; }) >&2
    fi
    for deb in "$debs"/*_armel.deb; do
        name=$(dpkg-deb -f "$deb" Package)
        dpkg -x "$deb" "$work/debian/system-$name"
        dpkg -e "$deb" "$work/debian/system-$name/DEBIAN"
        echo "-S$work/debian/system-$name"
    done
}

build_arch() {
    local arch=$1 preset=deb-$1 build=$here/build/deb-$1
    case $arch in
        amd64) [ "$(dpkg --print-architecture)" = amd64 ] || { echo "amd64 packages need an amd64 machine"; return 1; } ;;
        armel) bash scripts/arm-sysroot.sh "$here/build/arm-sysroot" ;;
        *) echo "unknown architecture $arch (amd64 or armel)"; return 1 ;;
    esac
    echo "=== $arch: configure and build"
    cmake --preset "$preset" >"$here/build/$preset-configure.log" 2>&1 ||
        { cat "$here/build/$preset-configure.log"; return 1; }
    cmake --build --preset "$preset" -j "$jobs"

    echo "=== $arch: dependencies"
    local work=$build/shlibdeps
    rm -rf "$work"
    mkdir -p "$work/debian"
    : >"$work/debian/control"
    local entry comp pkg search=() cross_env=()
    for entry in "${components[@]}"; do
        comp=${entry%%:*}
        DESTDIR=$work/debian/$comp cmake --install "$build" --component "$comp" >/dev/null
        mkdir -p "$work/debian/$comp/DEBIAN"
        search+=("-S$work/debian/$comp")
    done
    cp "$build/deb-control/runtime/shlibs" "$build/deb-control/runtime/symbols" "$work/debian/runtime/DEBIAN/"
    cp "$build/deb-control/standin/shlibs" "$work/debian/standin/DEBIAN/"
    if [ "$arch" = armel ]; then
        mapfile -t -O "${#search[@]}" search < <(armel_system_trees "$work")
        mapfile -t cross_env < <(CC=arm-linux-gnueabi-gcc dpkg-architecture -aarmel 2>/dev/null)
    fi
    local defs=() files f deps
    for entry in "${components[@]}"; do
        comp=${entry%%:*} pkg=${entry#*:}
        files=()
        while IFS= read -r -d '' f; do
            is_elf "$f" && files+=("-e$f")
        done < <(find "$work/debian/$comp" -path "$work/debian/$comp/DEBIAN" -prune -o -type f -print0)
        [ ${#files[@]} -gt 0 ] || continue
        deps=$(cd "$work" && env "${cross_env[@]}" dpkg-shlibdeps -O "-x$pkg" "${search[@]}" "${files[@]}")
        deps=${deps#shlibs:Depends=}
        echo "$pkg: Depends: $deps"
        local upper=${comp^^}
        defs+=(-D "CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS=$deps")
    done

    echo "=== $arch: packages"
    rm -rf "$build/packages"
    (cd "$build" && cpack -G DEB -B "$build/packages" "${defs[@]}" >"$build/cpack.log" 2>&1) ||
        { cat "$build/cpack.log"; return 1; }
    rm -rf "$build/packages/_CPack_Packages"
    ls -1 "$build/packages"/*.deb
}

for a in "$@"; do
    build_arch "$a"
done
