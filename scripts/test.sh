#!/usr/bin/env bash
# Sets up, builds and runs every test: in a normal build, in an
# AddressSanitizer + UndefinedBehaviorSanitizer build and in a
# ThreadSanitizer build; then runs each fuzz target briefly, so that a crash
# fails; last, builds the 32-bit Windows DLLs and runs their tests under
# wine. Each phase says how long it took; a phase is one `phase NAME
# COMMAND...` line below. The sanitizer builds leave the benchmarks out:
# the normal build compiles them, and nobody measures a sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
status=0
timings=()

# phase NAME COMMAND...: runs COMMAND, notes its time; a failure fails the
# run but does not stop the later phases.
phase() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "== $name"
  "$@" || rc=$?
  timings+=("$(printf '%-24s %5d s%s' "$name" $((SECONDS - start)) "$([ $rc -eq 0 ] || echo '  FAILED')")")
  [ $rc -eq 0 ] || status=1
}

# run_ctest DIR [ctest options]: every test of DIR. Only failing tests show
# their output; ctest's own line for each test that passed is left out, its
# summary stays.
run_ctest() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir "$@" --output-on-failure -j "$jobs" 2>&1 |
    grep -Ev '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$'
  return "${PIPESTATUS[0]}"
}

phase setup bash scripts/setup.sh
# build/ may hold the demonstration's configuration (scripts/demo.sh): turn
# every part back on.
phase "build" bash scripts/build.sh build -DVL_SANITIZE=OFF -DVL_BUILD_TESTS=ON -DVL_BUILD_BENCH=ON -DVL_BUILD_DAEMONS=ON
phase "ctest build" run_ctest build
phase "build-asan" bash scripts/build.sh build-asan -DVL_SANITIZE=ON -DVL_BUILD_BENCH=OFF
phase "ctest build-asan" run_ctest build-asan
# The tests that load the library into a host built without the sanitizer,
# or unload it, cannot run under ThreadSanitizer's runtime.
phase "build-tsan" bash scripts/build.sh build-tsan -DVL_TSAN=ON -DVL_BUILD_BENCH=OFF
phase "ctest build-tsan" run_ctest build-tsan -E '^tools\.install_and_build_hosts$|^VesperlinkUnload\.'
phase "fuzz (20 s each)" bash scripts/fuzz.sh 20
# The 32-bit Windows DLLs: cross-built with mingw-w64 and tested under wine.
phase "windows (wine)" bash scripts/test-windows.sh build-win32

echo "== time per phase"
printf '%s\n' "${timings[@]}"
exit $status
