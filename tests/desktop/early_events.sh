#!/usr/bin/env bash
# The real program under the display of scripts/with-xvfb: events emitted before the answer
# and settings pages have loaded, page events and native ones interleaved
# (probe-early-events.js), reach both pages, every one and in order; then the program quits.
set -uo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/harness.sh"
work=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
export APPDATA=$work/data XDG_DATA_HOME=$work/data
unset LOCALAPPDATA KW_NO_CAPTURE_PROTECT KW_BASE_URL

log=$work/early.log
KW_TEST_HOOK_PAGE_SCRIPT=$here/probe-early-events.js "$exe" 2>"$log" &
pid=$!

expected="early 0, answer-done, early 1, answer-done, early 2, answer-done, early 3, answer-done, early 4, answer-done, early last"
for label in answer settings; do
  got=$(probe "$label: got") || { fail "the $label page reported nothing"; continue; }
  [[ $got == "$expected" ]] || fail "the $label page got: $got"
done
wait_exit "$pid" 30
status=$?
pid=
((status == 0)) || fail "the program ended with status $status"
if ((failures)); then
  echo "--- program" >&2
  tail -n 40 "$log" >&2
fi
exit $((failures > 0))
