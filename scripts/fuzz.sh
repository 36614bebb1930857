#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the libFuzzer targets of fuzz/ with clang
# (build-fuzz/) and runs every target for SECONDS (default 60), all at once.
# Each target starts from its checked-in corpus (fuzz/corpus/NAME, also the
# regression inputs of earlier crashes), which it only reads; new inputs go
# to a scratch folder. A crash leaves its input in build-fuzz/crashes/ and
# makes the script fail. Prints executions and executions per second.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
dir=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DVL_FUZZ=ON -DVL_BUILD_TESTS=OFF \
  -DVL_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target fuzz_targets
work=$(mktemp -d)
shm=$(mktemp -d /dev/shm/vlfuzz.XXXXXX)
chmod 1777 "$shm"
trap 'rm -rf "$work" "$shm"' EXIT
mkdir -p "$dir/crashes"
names=()
for target in "$dir"/fuzz/*_fuzz; do
  name=$(basename "$target")
  names+=("$name")
  mkdir -p "$work/$name"
  VL_FUZZ_SHM_FOLDER=$shm ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/crashes/$name-" "$work/$name" "fuzz/corpus/$name" >"$work/$name.log" 2>&1 &
  echo "$! $name" >>"$work/pids"
done
status=0
while read -r pid name; do
  if ! wait "$pid"; then
    status=1
    echo "== $name FAILED"
    grep -v '^#' "$work/$name.log" | tail -40
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$name.log")
  printf '%-22s %10s runs %8s/s\n' "$name" "${runs:-?}" "${rate:-?}"
done <"$work/pids"
exit $status
