#!/usr/bin/env bash
# The whole test suite, as the README and CI run it: installs what a fresh machine lacks, then
# builds and runs the default suite, the AddressSanitizer/UndefinedBehaviorSanitizer suite, the
# 32-bit ARM suite under qemu-arm, a short run of every fuzz target, and the Debian packages for
# amd64 and armel (built by scripts/build-debs.sh, then checked by tests/packaging/deb_test.sh),
# and the kernel suites in virtual machines: the native build on Debian's x86_64 kernel
# (tests/vm/kernel-suite.sh) and the armel build on its 32-bit ARM kernel (tests/vm/arm-suite.sh).
#   scripts/test-all.sh            everything
#   SUITES="default asan" scripts/test-all.sh   a subset (default asan arm fuzz deb kernel armkernel)
#   FUZZ_SECONDS=20                seconds per fuzz target
#   JOBS=2                         build jobs and tests run at once (default: the core count)
# The summary counts suites: a ctest suite passes when every one of its tests does (its log,
# build/<preset>-ctest.log, names the cases that failed), a fuzz target when it found nothing; its
# closing line says what the passed suites held, in this form: "11 suites passed: N (K skipped) +
# N + N tests, 6 fuzz targets, packages, N tests and a power cut in a virtual machine".
set -uo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "test-all.sh: must be run as root: the tests mount images in private mount namespaces" >&2
  exit 1
fi
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
suites=${SUITES:-default asan arm fuzz deb kernel armkernel}
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-20}
passed=0
failed=0
failed_names=()

note() { printf '\n=== %s ===\n' "$*"; }

# A suite passed. It says what it held: "COUNT UNIT" for a suite of COUNT things (tests), or a
# UNIT alone for a suite that is one thing (a fuzz target, the packages); the summary adds up
# like units in the order they first passed.
passed_what=()
suite_passed() { passed=$((passed + 1)); passed_what+=("$1"); }
summary_of_passed() {
  local w unit units=() counted='^([0-9]+( \([^)]*\))?) (.*)$'
  declare -A counts=() times=()
  for w in "${passed_what[@]}"; do
    unit=$w
    [[ $w =~ $counted ]] && unit=${BASH_REMATCH[3]}
    [ -n "${times[$unit]:-}" ] || units+=("$unit")
    times[$unit]=$((${times[$unit]:-0} + 1))
    [ "$unit" = "$w" ] || counts[$unit]+="${counts[$unit]:+ + }${BASH_REMATCH[1]}"
  done
  local line=""
  for unit in "${units[@]}"; do
    if [ -n "${counts[$unit]:-}" ]; then w="${counts[$unit]} $unit"
    elif [ "${times[$unit]}" -eq 1 ]; then w=$unit
    else w="${times[$unit]} ${unit%s}s"; fi
    line+="${line:+, }$w"
  done
  printf '%s suite%s passed%s' "$passed" "$([ "$passed" -eq 1 ] || echo s)" "${line:+: $line}"
}

# What a ctest run counted, from its log: "342 tests", "342 (2 skipped) tests".
ctest_count() {
  local total skipped
  # Summed over every ctest run the log holds (the kernel suite runs ctest twice in its guest,
  # whose console ends its lines with a carriage return).
  total=$(tr -d '\r' <"$1" | sed -n 's/.* tests failed out of \([0-9][0-9]*\)$/\1/p' | awk '{ n += $1 } END { if (NR) print n }')
  skipped=$(tr -d '\r' <"$1" | grep -c '(Skipped)$')
  printf '%s%s tests' "${total:-?}" "$([ "$skipped" -eq 0 ] || echo " ($skipped skipped)")"
}

bash scripts/install-deps.sh || { echo "installing the build dependencies failed"; exit 1; }

run_ctest_suite() {
  local preset=$1
  note "$preset: configure and build"
  if ! cmake --preset "$preset" >"build/$preset-configure.log" 2>&1; then
    cat "build/$preset-configure.log"; failed=$((failed + 1)); failed_names+=("$preset build"); return
  fi
  if ! cmake --build --preset "$preset" -j "$jobs"; then
    failed=$((failed + 1)); failed_names+=("$preset build"); return
  fi
  note "$preset: tests"
  # The preset names the build tree, the timeout and the output on failure; ctest's exit status
  # says whether every test passed.
  if ctest --preset "$preset" -j "$jobs" 2>&1 | tee "build/$preset-ctest.log"; then
    suite_passed "$(ctest_count "build/$preset-ctest.log")"
  else
    failed=$((failed + 1)); failed_names+=("$preset tests (build/$preset-ctest.log)")
  fi
}

run_fuzz_suite() {
  note "fuzz: configure and build"
  if ! cmake --preset fuzz >build/fuzz-configure.log 2>&1 || ! cmake --build --preset fuzz -j "$jobs"; then
    cat build/fuzz-configure.log 2>/dev/null | tail -20
    failed=$((failed + 1)); failed_names+=("fuzz build"); return
  fi
  local f name corpus work
  for f in build/fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=${f##*/fuzz_}
    corpus="fuzz/corpus/$name"
    note "fuzz: $name for ${fuzz_seconds}s"
    # Fuzz targets run in a private mount namespace with their own /tmp, like the tests. A checkout
    # below /tmp is bound back into the new /tmp from the working directory, which still holds it.
    if unshare --mount --propagation private bash -c '
        cd "$4" || exit 97
        mount -t tmpfs fuzz-tmp /tmp || exit 97
        case "$4" in /tmp/*) { mkdir -p "$4" && mount --no-canonicalize --bind . "$4"; } || exit 97 ;; esac
        mkdir -p /tmp/corpus && { [ -d "$2" ] && cp -r "$2"/. /tmp/corpus/ ; true; }
        exec "$1" -max_total_time="$3" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 /tmp/corpus
      ' fuzz "$here/$f" "$here/$corpus" "$fuzz_seconds" "$here" >"build/fuzz-$name.log" 2>&1; then
      tail -3 "build/fuzz-$name.log"
      suite_passed "fuzz target"
    else
      tail -40 "build/fuzz-$name.log"
      failed=$((failed + 1)); failed_names+=("fuzz $name")
    fi
  done
}

# A suite in a virtual machine: NAME, its script, what it held besides its ctest count, its title.
run_vm_suite() {
  local name=$1 script=$2 what=$3
  note "$name: $4"
  if JOBS=$jobs bash "$script" 2>&1 | tee "build/$name-suite.log"; then
    suite_passed "$(ctest_count "build/$name-suite.log") $what"
  else
    failed=$((failed + 1)); failed_names+=("$name (build/$name-suite.log)")
  fi
}

run_deb_suite() {
  note "deb: packages for amd64 and armel"
  if ! JOBS=$jobs bash scripts/build-debs.sh amd64 armel >build/deb-build.log 2>&1; then
    tail -40 build/deb-build.log
    failed=$((failed + 1)); failed_names+=("deb build"); return
  fi
  grep -E '^(=== |[a-z0-9-]+: Depends:)' build/deb-build.log
  note "deb: package checks"
  if bash tests/packaging/deb_test.sh build/deb-amd64 build/deb-armel; then
    suite_passed packages
  else
    failed=$((failed + 1)); failed_names+=("deb checks")
  fi
}

mkdir -p build
for s in $suites; do
  case $s in
    default|asan) run_ctest_suite "$s" ;;
    arm)
      note "arm: sysroot"
      if bash scripts/arm-sysroot.sh "$here/build/arm-sysroot"; then
        run_ctest_suite arm
      else
        failed=$((failed + 1)); failed_names+=("arm sysroot")
      fi ;;
    fuzz) run_fuzz_suite ;;
    deb) run_deb_suite ;;
    kernel) run_vm_suite kernel tests/vm/kernel-suite.sh "and a power cut in a virtual machine" \
      "the kernel-dependent tests in a virtual machine on Debian's kernel" ;;
    armkernel) run_vm_suite armkernel tests/vm/arm-suite.sh "and a power cut on ARM" \
      "the armel build on Debian's 32-bit ARM kernel in an emulated ARM machine" ;;
    *) echo "unknown suite $s"; failed=$((failed + 1)) ;;
  esac
done

note "summary"
[ ${#failed_names[@]} -eq 0 ] || printf 'failed: %s\n' "${failed_names[@]}"
echo "$(summary_of_passed)$([ "$failed" -eq 0 ] || echo "; $failed failed")"
[ "$failed" -eq 0 ]
