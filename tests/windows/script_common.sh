# Sourced by the scripts of tests/windows that run the .exe tools under wine
# (WINEPREFIX and WINEDEBUG come from the test's environment), with the
# tools' folder as $1: $bin, a scratch folder $work, the background
# processes in $pids (ended on exit), fail and wait_for.
bin=$(cd "$1" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# wait_for FILE PATTERN: up to 30 s for PATTERN to show in FILE.
wait_for() {
  for _ in $(seq 150); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  fail "no '$2' in $1: $(cat "$1" 2>/dev/null)"
  return 1
}
