#!/usr/bin/env bash
# exit_runs_test.sh BIN RUNS: runs the class hosts' exit case (both engines
# fire, TMM_UnInit and TIM_UnInit, then ExitProcess(0)) RUNS times in a row,
# the Microsoft-ABI and the mingw-w64 host in turn, and fails at the first
# run that does not end with 0 (a process that wine's exit kills ends with
# 137 or 139). WINEPREFIX and WINEDEBUG come from the test's environment.
set -uo pipefail
bin=$1 runs=$2
out=$(mktemp "${TMPDIR:-/tmp}/vl_exit_runs.XXXXXX")
trap 'rm -f "$out"' EXIT
start=$(date +%s)
for ((i = 1; i <= runs; i++)); do
  host=class_host_msvc
  ((i % 2 == 0)) && host=class_host_mingw
  wine "$bin/$host.exe" exit >"$out" 2>&1 </dev/null
  rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "exit_runs_test: run $i of $runs ($host.exe exit) ended with $rc:" >&2
    cat "$out" >&2
    exit 1
  fi
done
echo "exit_runs_test: $runs runs ended with 0 in $(($(date +%s) - start)) s"
