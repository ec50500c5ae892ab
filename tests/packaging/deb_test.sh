#!/usr/bin/env bash
# Checks the Debian packages that scripts/build-debs.sh made:
#   tests/packaging/deb_test.sh BUILD_AMD64 [BUILD_ARMEL]
# amd64: control fields and computed dependencies, the library's shlibs/symbols against the
# header's exported names, the packages unpacked into a scratch root (dpkg -x; the machine's package
# database is never touched), a C consumer built there with pkg-config and run, isoshare and its
# man page and completion from the root, lintian without errors. armel: architecture and files
# (dpkg-deb --info/--contents), the binaries 32-bit ARM, the C consumer cross-built against the
# unpacked packages and run under qemu-arm. Writes only in a private temporary directory.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
amd64=${1:?usage: deb_test.sh BUILD_AMD64 [BUILD_ARMEL]}
armel=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

packages=(libisomount1 libisomount-dev isoshare isomount-platform-standin)

deb_of() {  # deb_of DIR PACKAGE ARCH
    local f
    f=$(ls "$1/packages/$2"_*_"$3".deb 2>/dev/null | head -1)
    [ -n "$f" ] || { echo "no $2 package for $3 in $1/packages" >&2; return 1; }
    echo "$f"
}
field() { dpkg-deb -f "$1" "$2"; }

# Dependency list $1 names package $2 (any version constraint).
depends_on() { tr ',' '\n' <<<"$1" | sed 's/^ *//; s/ *(.*//' | grep -qx "$2"; }

check_control() {  # DIR ARCH
    local dir=$1 arch=$2 p deb version
    for p in "${packages[@]}"; do
        deb=$(deb_of "$dir" "$p" "$arch") || { fail "$p ($arch) missing"; continue; }
        [ "$(field "$deb" Package)" = "$p" ] || fail "$deb: Package is '$(field "$deb" Package)'"
        [ "$(field "$deb" Architecture)" = "$arch" ] || fail "$p: Architecture is '$(field "$deb" Architecture)', not $arch"
        version=$(field "$deb" Version)
        [[ $version == [0-9]*-[0-9]* ]] || fail "$p: Version '$version'"
    done
    local rt dev tool standin
    rt=$(deb_of "$dir" libisomount1 "$arch") && dev=$(deb_of "$dir" libisomount-dev "$arch") &&
        tool=$(deb_of "$dir" isoshare "$arch") && standin=$(deb_of "$dir" isomount-platform-standin "$arch") ||
        return 0
    version=$(field "$rt" Version)
    local d
    d=$(field "$rt" Depends)
    for p in libc6 libstdc++6 libxml2 libisoplatform1; do
        depends_on "$d" "$p" || fail "libisomount1 ($arch) does not depend on $p: '$d'"
    done
    d=$(field "$tool" Depends)
    depends_on "$d" libisomount1 || fail "isoshare ($arch) does not depend on libisomount1: '$d'"
    # The versioned dependency isoshare got from the symbols file must be met by this build.
    local need
    need=$(tr ',' '\n' <<<"$d" | sed -n 's/^ *libisomount1 (>= \(.*\))$/\1/p')
    [ -n "$need" ] && dpkg --compare-versions "$version" ge "$need" ||
        fail "isoshare ($arch) needs libisomount1 '$need', the package is $version"
    d=$(field "$dev" Depends)
    tr ',' '\n' <<<"$d" | grep -qx " *libisomount1 (= $version)" ||
        fail "libisomount-dev ($arch) does not depend on libisomount1 (= $version): '$d'"
    tr ',' '\n' <<<"$(field "$standin" Provides)" | grep -q "^ *libisoplatform1" ||
        fail "the stand-in ($arch) does not provide libisoplatform1"
    for f in Conflicts Replaces Breaks; do
        [ -z "$(field "$standin" $f)" ] || fail "the stand-in ($arch) declares $f: $(field "$standin" $f)"
    done
    pass "$arch control fields and dependencies"
}

# The shlibs and symbols files of libisomount1 against the names the header exports.
check_symbols() {  # DIR ARCH
    local deb ctl=$work/ctl-$2
    deb=$(deb_of "$1" libisomount1 "$2") || return 0
    dpkg-deb -e "$deb" "$ctl"
    grep -qx 'libisomount 1 libisomount1 (>= [0-9.]*)' "$ctl/shlibs" || fail "$2 shlibs: $(cat "$ctl/shlibs" 2>/dev/null)"
    grep -qx 'activate-noawait ldconfig' "$ctl/triggers" || fail "$2: no ldconfig trigger"
    [ "$(head -1 "$ctl/symbols")" = "libisomount.so.1 libisomount1 #MINVER#" ] || fail "$2 symbols header: $(head -1 "$ctl/symbols")"
    local listed expected
    # Each name with its version node, as the library's own export list pairs them.
    listed=$(sed -n 's/^ \([A-Za-z_][A-Za-z0-9_]*\)@\([A-Za-z0-9_.]*\) .*/\1@@\2/p' "$ctl/symbols" | grep -v '^ISOMOUNT_' | sort -u)
    expected=$(grep '@@' "$1/exports.txt" | sort -u)
    if [ "$listed" = "$expected" ]; then
        pass "$2 symbols file lists exactly the header's $(wc -l <<<"$expected") exported names"
    else
        fail "$2 symbols file differs from the header's names: $(diff <(echo "$expected") <(echo "$listed") | grep '^[<>]' | tr '\n' ' ')"
    fi
}

unpack_all() {  # DIR ARCH ROOT
    local p deb
    mkdir -p "$3"
    for p in "${packages[@]}"; do
        deb=$(deb_of "$1" "$p" "$2") || return 1
        dpkg -x "$deb" "$3"
    done
}

# Builds the header test as a consumer of the unpacked packages with pkg-config, then runs it.
consumer() {  # ROOT TRIPLET CC RUNNER...
    local root=$1 triplet=$2 cc=$3
    shift 3
    local libdir=$root/usr/lib/$triplet cflags libs
    cflags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags isomount) &&
        libs=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --libs isomount) ||
        { fail "$triplet: pkg-config does not find isomount in the unpacked packages"; return; }
    local inc
    inc=$(sed -n 's/^-I\([^ ]*\).*/\1/p' <<<"$cflags")
    [ -n "$inc" ] && [ "$(realpath -m "$inc")" = "$root/usr/include" ] ||
        fail "$triplet: pkg-config's include directory is not the root's: '$cflags'"
    # shellcheck disable=SC2086
    if ! "$cc" -std=c99 -Wall -Werror $cflags "$src/tests/contract/c99_header_test.c" -o "$work/consumer-$triplet" \
            $libs -Wl,-rpath-link,"$libdir"${ISOMOUNT_CONSUMER_LINKDIRS:+:$ISOMOUNT_CONSUMER_LINKDIRS}; then
        fail "$triplet: the consumer does not build against the packages"; return
    fi
    if LD_LIBRARY_PATH=$libdir ISOMOUNT_ARM_LIBPATH=$libdir "$@" "$work/consumer-$triplet"; then
        pass "$triplet consumer built with pkg-config against the packages and run"
    else
        fail "$triplet: the consumer built against the packages fails"
    fi
}

# --- amd64 ---------------------------------------------------------------------------------
check_control "$amd64" amd64
check_symbols "$amd64" amd64
root=$work/root-amd64
if unpack_all "$amd64" amd64 "$root"; then
    triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    lib=$root/usr/lib/$triplet
    for f in "$lib/libisomount.so.1" "$lib/libisomount.so" "$lib/pkgconfig/isomount.pc" \
             "$lib/cmake/isomount/isomountConfig.cmake" "$root/usr/include/isomount.h" \
             "$lib/libisoplatform.so.1" "$root/usr/bin/isoshare" "$root/usr/share/man/man1/isoshare.1.gz" \
             "$root/usr/share/bash-completion/completions/isoshare" \
             "$root/usr/libexec/isomount/platform-bin/cifsconf"; do
        [ -e "$f" ] || fail "not installed: ${f#"$root"}"
    done
    soname=$(objdump -p "$lib/libisomount.so" | awk '/SONAME/ {print $2}')
    [ "$soname" = libisomount.so.1 ] || fail "SONAME is '$soname'"
    consumer "$root" "$triplet" cc
    # The same consumer through the CMake package of libisomount-dev.
    mkdir -p "$work/cm"
    cp "$src/tests/contract/c99_header_test.c" "$work/cm/main.c"
    printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(consumer C)' 'find_package(isomount REQUIRED)' \
        'add_executable(consumer main.c)' 'target_link_libraries(consumer PRIVATE isomount::isomount)' \
        >"$work/cm/CMakeLists.txt"
    if cmake -S "$work/cm" -B "$work/cm/build" -DCMAKE_PREFIX_PATH="$root/usr" >"$work/cm.log" 2>&1 &&
        cmake --build "$work/cm/build" >>"$work/cm.log" 2>&1 && LD_LIBRARY_PATH=$lib "$work/cm/build/consumer"; then
        pass "consumer built with find_package(isomount) against the packages and run"
    else
        fail "find_package(isomount) consumer:"; tail -20 "$work/cm.log"
    fi
    out=$(LD_LIBRARY_PATH=$lib "$root/usr/bin/isoshare" --version) && [[ $out == "isoshare "[0-9]* ]] &&
        pass "isoshare from the packages runs ($out)" || fail "isoshare from the packages: '$out'"
    if err=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/isoshare.1.gz" 2>&1 >/dev/null) &&
        [ -z "$err" ]; then
        pass "the packaged man page renders without warnings"
    else
        fail "man -l on the packaged page: $err"
    fi
    out=$(bash -c 'source "$1" && complete -p isoshare' _ "$root/usr/share/bash-completion/completions/isoshare") &&
        [ "$out" = "complete -F _isoshare isoshare" ] && pass "the packaged completion registers ($out)" ||
        fail "the packaged completion: '$out'"
else
    fail "cannot unpack the amd64 packages"
fi

if command -v lintian >/dev/null; then
    for dir in "$amd64" ${armel:+"$armel"}; do
        if out=$(lintian --fail-on error "$dir"/packages/*.deb 2>&1); then
            pass "lintian: no errors in $dir/packages ($(grep -c '^W:' <<<"$out" || true) warnings)"
        else
            fail "lintian reports errors in $dir/packages:"; grep '^E:' <<<"$out"
        fi
    done
else
    echo "lintian is not installed: skipped"
fi

# --- armel ---------------------------------------------------------------------------------
if [ -n "$armel" ]; then
    check_control "$armel" armel
    check_symbols "$armel" armel
    # package: files it must hold
    declare -A want=(
        [libisomount1]="usr/lib/arm-linux-gnueabi/libisomount.so.1"
        [libisomount-dev]="usr/include/isomount.h usr/lib/arm-linux-gnueabi/libisomount.so usr/lib/arm-linux-gnueabi/pkgconfig/isomount.pc"
        [isoshare]="usr/bin/isoshare usr/share/man/man1/isoshare.1.gz usr/share/bash-completion/completions/isoshare"
        [isomount-platform-standin]="usr/lib/arm-linux-gnueabi/libisoplatform.so.1"
    )
    for p in "${packages[@]}"; do
        deb=$(deb_of "$armel" "$p" armel) || continue
        contents=$(dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./||')
        for f in ${want[$p]}; do
            grep -qx "$f" <<<"$contents" || fail "armel $p lacks $f"
        done
        grep -q 'x86_64\|i386-linux' <<<"$contents" && fail "armel $p holds files of another architecture"
        dpkg-deb --info "$deb" >/dev/null || fail "dpkg-deb --info $deb"
    done
    root=$work/root-armel
    if unpack_all "$armel" armel "$root"; then
        for f in usr/lib/arm-linux-gnueabi/libisomount.so.1 usr/bin/isoshare; do
            machine=$(readelf -h "$root/$f" | sed -n 's/^ *Machine: *//p')
            class=$(readelf -h "$root/$f" | sed -n 's/^ *Class: *//p')
            [ "$machine" = ARM ] && [ "$class" = ELF32 ] || fail "armel $f is $class $machine"
        done
        sysroot=${ISOMOUNT_ARM_SYSROOT:-$src/build/arm-sysroot}
        ISOMOUNT_CONSUMER_LINKDIRS=$sysroot/usr/lib/arm-linux-gnueabi:$sysroot/lib/arm-linux-gnueabi \
            consumer "$root" arm-linux-gnueabi arm-linux-gnueabi-gcc "$src/scripts/qemu-arm-run"
    else
        fail "cannot unpack the armel packages"
    fi
    pass "armel packages checked"
fi

if [ "$failures" -gt 0 ]; then
    echo "deb_test: $failures failure(s)"
    exit 1
fi
echo "deb_test: all checks passed"
