#!/usr/bin/env bash
# Sets up, builds and runs every test twice: in a normal build and in an
# AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
status=0
for variant in build:-DVL_SANITIZE=OFF build-asan:-DVL_SANITIZE=ON; do
  dir=${variant%%:*}
  opt=${variant#*:}
  echo "== $dir"
  bash scripts/build.sh "$dir" "$opt"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" || status=1
done

# The 32-bit Windows DLLs: cross-built with mingw-w64 and tested under wine.
echo "== build-win32"
bash scripts/test-windows.sh build-win32 || status=1
exit $status
