#!/usr/bin/env bash
# The real program under the 3840x2160 display that scripts/with-xvfb provides: the page
# lists the displays and queues a screen, whose thumbnail is 240x135.
set -uo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/harness.sh"
begin_test
trap end_test EXIT
log=$work/run.log
start_program "$here/probe-displays.js"
wait_exit "$pid" 60
(($? == 124)) && fail "the program did not quit"
expect_line '[ui] probe: displays [{"index":1,"label":"Main display (3840×2160)","isMain":true}]'
expect_line '[ui] probe: add_screenshot answered'
expect_line '[ui] probe: shot-added 1 1 thumb 240x135'
grep -q '^\[screenshot\] queued in .* (capture .*, resize .*)$' "$log" || fail "no timing line"
((failures)) && cat "$log" >&2
exit $((failures > 0))
