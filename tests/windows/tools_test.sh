#!/usr/bin/env bash
# tools_test.sh BIN: vlmon.exe and vlpub.exe under wine (WINEPREFIX and
# WINEDEBUG come from the test's environment), as a user runs them: the
# informational options, a refused name, log files, and a publisher whose
# log lines (one of them GBK), rate, event and data records a monitor prints
# as JSON.
set -uo pipefail
source "$(dirname "$0")/script_common.sh"
name=vlwin$$_$RANDOM

# expect_exit CODE CMD...: runs CMD with its output in $work/out, $work/err.
expect_exit() {
  local want=$1
  shift
  "$@" >"$work/out" 2>"$work/err" </dev/null
  local got=$?
  [ "$got" -eq "$want" ] || fail "$* exited $got, not $want: $(cat "$work/err")"
}

expect_exit 0 wine "$bin/vlmon.exe" --version
grep -qx 'vlmon [0-9.]*' "$work/out" || fail "vlmon --version: $(cat "$work/out")"
expect_exit 0 wine "$bin/vlpub.exe" --help
head -1 "$work/out" | grep -q '^Usage: vlpub NAME' || fail "vlpub --help: $(head -1 "$work/out")"
grep -q $'\r' "$work/out" && fail "vlpub --help wrote CR bytes"
expect_exit 2 wine "$bin/vlpub.exe" 'a\b' --rate 1 2
grep -q 'must not hold a backslash' "$work/err" || fail "vlpub 'a\\b': $(cat "$work/err")"
expect_exit 2 wine "$bin/vlmon.exe" --types log,nothing "$name"
expect_exit 3 wine "$bin/vlmon.exe" "$name"
grep -q 'no publisher of channel set' "$work/err" || fail "vlmon without a publisher: $(cat "$work/err")"
# Windows cannot enumerate named objects: --list says so.
expect_exit 1 wine "$bin/vlmon.exe" --list
grep -q 'cannot list the channel sets' "$work/err" || fail "vlmon --list: $(cat "$work/err")"

# Log files: a folder rooted on the current drive ("/tmp/...", which wine's
# Z: drive maps), and a relative one with a backslash, daily.
printf 'to a file\n' | wine "$bin/vlpub.exe" "$name" --log-dir "$work/logs" 2>"$work/err" ||
  fail "vlpub --log-dir: $(cat "$work/err")"
grep -q '\] to a file' "$work"/logs/*/*/*.log 2>/dev/null || fail "no hourly log file under $work/logs"
(cd "$work" && printf 'daily\n' | wine "$bin/vlpub.exe" "$name" --log-dir 'rel\sub' --mode daily) 2>"$work/err" ||
  fail "vlpub --log-dir 'rel\sub': $(cat "$work/err")"
grep -q '\] daily' "$work"/rel/sub/*/*.log 2>/dev/null || fail "no daily log file under $work/rel/sub"

# The log lines come through a fifo, so that the publisher lives while the
# monitor attaches; the monitor must not inherit the fifo's write end.
mkfifo "$work/in"
wine "$bin/vlpub.exe" "$name" <"$work/in" 2>"$work/pub.err" &
pub=$!
pids+=("$pub")
exec 7>"$work/in"
# attach ARGS...: a monitor in $mon that receives. One that comes while the
# publisher is still making its channels finds only some of them and ends
# at once: it tries again.
attach() {
  for _ in $(seq 100); do
    wine "$bin/vlmon.exe" "$@" >"$work/mon.out" 2>"$work/mon.err" 7>&- </dev/null &
    mon=$!
    wait_for "$work/mon.err" 'receiving\|no publisher\|does not publish' >/dev/null
    grep -q receiving "$work/mon.err" && break
    wait "$mon"
  done
  pids+=("$mon")
}
attach "$name" --json
# A second monitor of the set is refused: it would take the first one's records.
expect_exit 1 wine "$bin/vlmon.exe" "$name"
grep -q "channel set \"$name\" is read by another monitor (pid [0-9][0-9]*)" "$work/err" ||
  fail "a second vlmon: $(cat "$work/err")"
printf 'one\ntwo \xc4\xe3\n' >&7
exec 7>&-
wait "$pub"
[ $? -eq 0 ] || fail "vlpub of the log lines: $(cat "$work/pub.err")"
expect_exit 0 wine "$bin/vlpub.exe" "$name" --rate 5 6 --event 1 2 3 4 'ev t' --data 7 dat
wait_for "$work/mon.out" '"tp":7,"dt":"dat"'
wait_for "$work/mon.out" '"type":"rate","received":"[0-9-]*T[0-9:.]*[+-][0-9][0-9]:[0-9][0-9]","r":5,"s":6}'
wait_for "$work/mon.out" '"et":1,"eh":2,"rt":3,"pm":4,"dt":"ev t"}'
wait_for "$work/mon.out" '"type":"log",.*"text":"\[[0-9:]* [0-9]*\] one"}'
wait_for "$work/mon.out" '"text":"\[[0-9:]* [0-9]*\] two 你"}'
# Ctrl-C (wine turns SIGINT into the console's Ctrl-C event): the monitor
# closes its subscriber and ends with 0.
kill -INT "$mon"
wait "$mon"
rc=$?
[ "$rc" -eq 0 ] || fail "vlmon after Ctrl-C exited $rc: $(cat "$work/mon.err")"

# --time: every line begins with the local receive time; the lock of the
# monitor that ended is gone.
rm -f "$work/in"
mkfifo "$work/in"
wine "$bin/vlpub.exe" "$name" <"$work/in" 2>"$work/pub.err" &
pub=$!
pids+=("$pub")
exec 7>"$work/in"
attach "$name" --time
printf 'timed\n' >&7
exec 7>&-
wait_for "$work/mon.out" '^[A-Z][a-z][a-z] [0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9] log   \[[0-9:]* [0-9]*\] timed'
wait "$pub"
kill -INT "$mon"
wait "$mon"
[ $failed -eq 0 ] && echo "vlmon.exe and vlpub.exe: all checks passed"
exit $failed
