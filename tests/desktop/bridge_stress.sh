#!/usr/bin/env bash
# The real program under the display of scripts/with-xvfb, its three pages making page→native
# calls as fast as they can, answered and rejected, while page events go to all three views
# (probe-bridge.js). The program must live through it, give every answer right, deliver every
# event intact and then quit normally.
set -uo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/harness.sh"
work=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
export APPDATA=$work/data XDG_DATA_HOME=$work/data
unset LOCALAPPDATA KW_NO_CAPTURE_PROTECT KW_BASE_URL

log=$work/stress.log
KW_TEST_HOOK_PAGE_SCRIPT=$here/probe-bridge.js "$exe" 2>"$log" &
pid=$!

wait_for_line '^\[ui\] probe: overlay: listening$' || fail "the overlay's page did not start the probe"
wait_exit "$pid" 60
status=$?
pid=
if ((status == 124)); then
  fail "the program was still running after 60 s"
elif ((status > 128)); then
  fail "the program died of signal $((status - 128))"
elif ((status != 0)); then
  fail "the program ended with status $status"
fi
for label in overlay answer settings; do
  line=$(grep -F "[ui] probe: $label: done:" "$log")
  [[ $line == "[ui] probe: $label: done: every answer right, every event intact "* ]] ||
    fail "$label: ${line:-no report}"
done
grep -F 'pas panic' "$log" >&2
if ((failures)); then
  echo "--- program" >&2
  grep -v '^\[ui\] probe: ' "$log" | tail -n 40 >&2
fi
exit $((failures > 0))
