#!/usr/bin/env bash
# The real program under the display of scripts/with-xvfb, its three pages making page→native
# calls as fast as they can, answered and rejected, while page events go to all three views
# (probe-bridge.js). The program must live through it, give every answer right, deliver every
# event intact and then quit normally.
set -uo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/harness.sh"
begin_test
trap end_test EXIT

log=$work/stress.log
start_program "$here/probe-bridge.js"

wait_for_line '^\[ui\] probe: overlay: listening$' || fail "the overlay's page did not start the probe"
expect_exit 60 "the probe started"
pid=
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
