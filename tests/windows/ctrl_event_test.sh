#!/usr/bin/env bash
# ctrl_event_test.sh BIN: vlmon.exe and vlpub.exe stopped by a real console
# control event (ctrl_event.exe sends it from a console of its own), not by
# a signal: each closes what it holds and ends with 0, and what it received
# or read before the event is all there.
#
# Under wine only CTRL_C_EVENT reaches a process; GenerateConsoleCtrlEvent
# refuses CTRL_BREAK_EVENT there, which this script reports and skips.
set -uo pipefail
source "$(dirname "$0")/script_common.sh"
name=vlctl$$_$RANDOM

# A publisher fed through a fifo lives while the monitors come and go.
mkfifo "$work/pub.in"
wine "$bin/vlpub.exe" "$name" <"$work/pub.in" 2>"$work/pub.err" &
pubs=$!
pids+=("$pubs")
exec 7>"$work/pub.in"

# monitor EVENT LINE: vlmon under ctrl_event.exe, which sends EVENT once the
# monitor printed the log line LINE; $? is the monitor's exit code.
monitor() {
  local event=$1 line=$2
  wine "$bin/ctrl_event.exe" "$event" "] $line\"}" "$bin/vlmon.exe" "$name" --json --wait \
    >"$work/mon.out" 2>"$work/mon.err" </dev/null 7>&- &
  local mon=$!
  pids+=("$mon")
  wait_for "$work/mon.err" 'receiving' || return 126
  printf '%s\n' "$line" >&7
  wait "$mon"
}

monitor c 'before ctrl-c'
rc=$?
[ "$rc" -eq 0 ] || fail "vlmon after CTRL_C_EVENT exited $rc: $(cat "$work/mon.err")"
grep -q '"type":"log",.*"text":"\[[0-9:]* [0-9]*\] before ctrl-c"}' "$work/mon.out" ||
  fail "vlmon's output before CTRL_C_EVENT: $(cat "$work/mon.out")"

monitor break 'before ctrl-break'
rc=$?
if [ "$rc" -eq 125 ] && grep -q 'cannot send the control event' "$work/mon.err"; then
  echo "skipped: this system does not send CTRL_BREAK_EVENT ($(grep 'ctrl_event:' "$work/mon.err"))"
else
  [ "$rc" -eq 0 ] || fail "vlmon after CTRL_BREAK_EVENT exited $rc: $(cat "$work/mon.err")"
  grep -q '"text":"\[[0-9:]* [0-9]*\] before ctrl-break"}' "$work/mon.out" ||
    fail "vlmon's output before CTRL_BREAK_EVENT: $(cat "$work/mon.out")"
fi
exec 7>&-
wait "$pubs"

# vlpub reading its input when the event comes: a monitor shows the line it
# published, then the event stops vlpub in its read.
name2=${name}b
wine "$bin/vlmon.exe" "$name2" --json --wait >"$work/mon2.out" 2>"$work/mon2.err" </dev/null &
mon2=$!
pids+=("$mon2")
mkfifo "$work/pub2.in"
wine "$bin/ctrl_event.exe" c --file "$(winepath -w "$work/mon2.out" 2>/dev/null)" '] read before ctrl-c"}' \
  "$bin/vlpub.exe" "$name2" <"$work/pub2.in" >"$work/pub2.out" 2>"$work/pub2.err" &
pub2=$!
pids+=("$pub2")
exec 8>"$work/pub2.in"
wait_for "$work/mon2.err" 'receiving'
printf 'read before ctrl-c\n' >&8
wait "$pub2"
rc=$?
exec 8>&-
[ "$rc" -eq 0 ] || fail "vlpub after CTRL_C_EVENT exited $rc: $(cat "$work/pub2.err")"
kill -INT "$mon2"
wait "$mon2"

[ $failed -eq 0 ] && echo "vlmon.exe and vlpub.exe stop on a console control event: all checks passed"
exit $failed
