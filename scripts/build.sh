#!/usr/bin/env bash
# build.sh DIR [cmake options...] [--target NAME...]: configures (once) and
# builds into DIR; everything, or only the targets named after --target.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
options=()
while [ $# -gt 0 ] && [ "$1" != --target ]; do options+=("$1"); shift; done
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" -G Ninja "${options[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" "$@"
