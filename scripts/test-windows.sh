#!/usr/bin/env bash
# test-windows.sh [DIR]: builds the 32-bit Windows DLLs and tests
# (scripts/build-windows.sh DIR, default build-win32) and runs the tests under
# wine, in a private prefix under DIR with its own wineserver, which is
# stopped at the end (and only that one).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win32}
bash scripts/build-windows.sh "$dir"
case $dir in
  /*) prefix=$dir/wineprefix ;;
  *) prefix=$PWD/$dir/wineprefix ;;
esac
export WINEPREFIX="$prefix" WINEDEBUG=-all
# wine refuses a prefix owned by another user; CI runs as root on a fresh
# clone, so the prefix is always ours.
mkdir -p "$WINEPREFIX"
trap 'wineserver -k 2>/dev/null || true' EXIT
wineserver -p  # one server for the whole run instead of one per test binary
wineboot -i >/dev/null 2>&1 || true
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
