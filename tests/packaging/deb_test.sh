#!/usr/bin/env bash
# Checks the Debian packages that scripts/build-debs.sh made:
#   tests/packaging/deb_test.sh BUILD_AMD64 [BUILD_ARMEL]
# amd64: control fields and computed dependencies, the library's shlibs/symbols against the
# header's exported names, the packages unpacked into a scratch root (dpkg -x; the machine's package
# database is never touched), a C consumer built there with pkg-config and run, isoshare and its
# man page and completion from the root, lintian without errors, no hardening tag of lintian
# (-I --pedantic) and every binary through hardening-check (both shown to fail on a binary built
# without the flags), and isoshare installed, removed and purged with dpkg in a scratch root of
# its own: the restore unit enabled, masked, then gone. armel: architecture and files
# (dpkg-deb --info/--contents), the binaries 32-bit ARM, the C consumer cross-built against the
# unpacked packages and run under qemu-arm, no hardening tag. Writes only in a private temporary
# directory.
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

# Builds the header test as a consumer of the unpacked packages with pkg-config's flags alone, as
# the README's firmware flow does (a cross build adds only where its own sysroot's libraries are),
# then runs it.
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
            $libs ${ISOMOUNT_CONSUMER_LINKDIRS:+-Wl,-rpath-link,$ISOMOUNT_CONSUMER_LINKDIRS}; then
        fail "$triplet: the consumer does not build against the packages"; return
    fi
    if LD_LIBRARY_PATH=$libdir ISOMOUNT_ARM_LIBPATH=$libdir "$@" "$work/consumer-$triplet"; then
        pass "$triplet consumer built with pkg-config against the packages and run"
    else
        fail "$triplet: the consumer built against the packages fails"
    fi
}

# The hardening tags lintian (-I --pedantic) reports for the packages, overrides honoured.
hardening_tags() {  # DEB...
    { lintian -I --pedantic "$@" 2>/dev/null || true; } | grep -E '^[EWIP]: [^ ]+ hardening-' || true
}

# hardening-check on one binary (control flow protection is no flag of Debian's defaults).
hardened() {  # FILE [hardening-check options]
    local f=$1
    shift
    hardening-check --quiet --nocfprotection "$@" "$f" >"$work/hardening.log" 2>&1
}

# Both checks must see a binary built without the flags, or they would pass anything.
check_hardening_catches_unhardened() {
    local c=$work/unhardened
    mkdir -p "$c/pkg/DEBIAN" "$c/pkg/usr/bin"
    printf '%s\n' '#include <stdio.h>' '#include <string.h>' \
        'int main(int argc, char **argv) { char b[16]; strcpy(b, argc > 1 ? argv[1] : "x"); puts(b); return 0; }' \
        >"$c/main.c"
    cc -O2 -U_FORTIFY_SOURCE -fno-stack-protector -fno-pie -no-pie -Wl,-z,norelro -Wl,-z,lazy \
        "$c/main.c" -o "$c/pkg/usr/bin/unhardened"
    if hardened "$c/pkg/usr/bin/unhardened"; then
        fail "hardening-check passes a binary built without the hardening flags"
    else
        pass "hardening-check fails a binary built without the flags"
    fi
    printf '%s\n' 'Package: unhardened' 'Version: 1.0-1' "Architecture: $(dpkg --print-architecture)" \
        'Maintainer: Test <test@localhost>' 'Description: unhardened test program' ' A check of the check.' \
        >"$c/pkg/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$c/pkg" "$c/unhardened.deb" >/dev/null
    local tags
    tags=$(hardening_tags "$c/unhardened.deb")
    if grep -q hardening-no-relro <<<"$tags" && grep -q hardening-no-fortify-functions <<<"$tags"; then
        pass "lintian reports the unhardened binary ($(awk '{print $3}' <<<"$tags" | sort -u | tr '\n' ' '))"
    else
        fail "lintian does not report the unhardened binary: '$tags'"
    fi
}

check_hardening() {  # DIR ARCH [ROOT]
    local tags
    tags=$(hardening_tags "$1"/packages/*_"$2".deb)
    [ -z "$tags" ] && pass "$2: lintian reports no hardening tag" || fail "$2: hardening tags: $tags"
    [ -n "${3:-}" ] || return 0
    local f opts bad=0
    while IFS= read -r -d '' f; do
        is_elf "$f" || continue
        # Only the stand-in's library has no call the compiler could fortify (its lintian override).
        opts=()
        [[ $f == */libisoplatform.so.* ]] && opts=(--nofortify)
        if ! hardened "$f" "${opts[@]}"; then
            fail "$2: ${f#"$3"} lacks hardening: $(cat "$work/hardening.log")"; bad=1
        fi
    done < <(find "$3" -type f -print0)
    [ "$bad" -eq 1 ] || pass "$2: hardening-check passes every binary of the packages"
}
is_elf() { [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ]; }

# isoshare installed, removed, installed again and purged by dpkg in a scratch root of its own
# (a database of its own; the machine's is never touched). The maintainer scripts run outside a
# chroot with DPKG_ROOT set, as when an image is built, so no systemd is asked: they must enable
# the restore unit on install, mask it on remove and leave nothing of it after the purge.
check_unit_lifecycle() {  # DIR ARCH
    local deb r=$work/dpkg-root
    deb=$(deb_of "$1" isoshare "$2") || return 0
    mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/lib/dpkg/triggers"
    : >"$r/var/lib/dpkg/status"
    : >"$r/var/lib/dpkg/available"
    scratch_dpkg() {
        dpkg --root="$r" --log="$work/dpkg.log" --force-script-chrootless --force-depends "$@" \
            >>"$work/dpkg.out" 2>&1 || { fail "dpkg $*: $(tail -5 "$work/dpkg.out")"; return 1; }
    }
    local unit=isomount-restore.service
    local wants=$r/etc/systemd/system/multi-user.target.wants/$unit mask=$r/etc/systemd/system/$unit
    enabled() { [ -L "$wants" ] && [ -f "$r$(readlink "$wants")" ] && [ ! -e "$mask" ] && [ ! -L "$mask" ]; }
    scratch_dpkg -i "$deb" || return 0
    enabled && pass "$2: installing isoshare enables $unit ($(readlink "$wants"))" ||
        fail "$2: $unit not enabled after the install: $(ls -lR "$r/etc/systemd" 2>&1)"
    scratch_dpkg -r isoshare || return 0
    [ "$(readlink "$mask")" = /dev/null ] && pass "$2: removing isoshare masks $unit" ||
        fail "$2: $unit not masked after the remove: $(ls -lR "$r/etc/systemd" 2>&1)"
    scratch_dpkg -i "$deb" || return 0
    enabled && pass "$2: installing again lifts the mask, the unit stays enabled" ||
        fail "$2: $unit after a reinstall: $(ls -lR "$r/etc/systemd" 2>&1)"
    scratch_dpkg -r isoshare && scratch_dpkg -P isoshare || return 0
    local left
    left=$(find "$r/etc" "$r/var/lib/systemd" "$r/usr" -name "$unit*" 2>/dev/null || true)
    [ -z "$left" ] && pass "$2: purging isoshare leaves no link, mask or state of $unit" ||
        fail "$2: left after the purge: $left"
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
             "$root/usr/libexec/isomount/platform-bin/cifsconf" "$root/usr/lib/systemd/system/isomount-restore.service" \
             "$root/usr/lib/systemd/system/mnt-isoMount-.mount.d/isomount-share.conf"; do
        [ -e "$f" ] || fail "not installed: ${f#"$root"}"
    done
    # The unit names the program where the package puts it, not where the build was configured.
    exec_start=$(sed -n 's/^ExecStart=//p' "$root/usr/lib/systemd/system/isomount-restore.service" 2>/dev/null)
    [ "$exec_start" = "/usr/bin/isoshare restore" ] && pass "the packaged restore unit runs /usr/bin/isoshare" ||
        fail "the packaged restore unit's ExecStart is '$exec_start'"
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
    check_hardening "$amd64" amd64 "$root"
else
    fail "cannot unpack the amd64 packages"
fi
check_hardening_catches_unhardened
check_unit_lifecycle "$amd64" amd64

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
        [isoshare]="usr/bin/isoshare usr/share/man/man1/isoshare.1.gz usr/share/bash-completion/completions/isoshare usr/lib/systemd/system/isomount-restore.service usr/lib/systemd/system/mnt-isoMount-.mount.d/isomount-share.conf"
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
    check_hardening "$armel" armel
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
