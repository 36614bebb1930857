#!/usr/bin/env bash
# Sets up, builds and runs every test twice: in a normal build and in an
# AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
status=0

# run_tests DIR: every test of DIR. Only failing tests show their output;
# ctest's own line for each test that passed is left out, its summary stays.
run_tests() {
  ctest --test-dir "$1" --output-on-failure -j "$jobs" 2>&1 |
    grep -Ev '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$'
  return "${PIPESTATUS[0]}"
}

for variant in build:-DVL_SANITIZE=OFF build-asan:-DVL_SANITIZE=ON; do
  dir=${variant%%:*}
  opt=${variant#*:}
  echo "== $dir"
  bash scripts/build.sh "$dir" "$opt"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_tests "$dir" || status=1
done
exit $status
