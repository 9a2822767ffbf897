#!/usr/bin/env bash
# The real program under the display that scripts/with-xvfb provides, run twice with one
# data folder: windows, the page under its policy, debug_log, local storage kept between
# runs, quitting from the page, and only loopback where it runs.
set -uo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/harness.sh"
begin_test
trap end_test EXIT

# Starts the program with a page probe; its standard error goes to $log.
start() {
  log=$work/$1.log
  start_program "$here/$2"
}

# Clicks into the overlay, whose page then calls quit_app; the program must end with 0.
quit_by_click() {
  xdotool mousemove --window "$(window_id "Kestrowl")" 20 20 click 1
  expect_exit 30 "the click that calls quit_app"
  pid=
  expect_line "[exit] quit_app invoked"
  expect_line "[exit] ExitRequested (code=Some(0)) — settling session"
  expect_line "[session] stop: no active session (no-op)"
  expect_line "[exit] settle finished (timed_out=false)"
}


# --- first run
start first probe-first-run.js
wait_for_line '^\[ui\] probe: ready$' || fail "first run: the page did not report ready"
expect_loopback_only
awk '/^\[ui\] probe: loaded$/ {exit} {print}' "$log" | page_errors | grep -q . && fail "console error while the page loaded"
expect_line "[ui] probe: loaded"
expect_line "[ui] probe: inline script blocked"
expect_line "[ui] probe: foreign fetch blocked"
grep -q '^\[ui\] console: error: Refused by the content security policy (connect-src): https://foreign.example/' "$log" ||
  fail "no policy report for the foreign fetch"
expect_line "[ui] probe: served /index.html 200 with policy"
for path in /INDEX.html /index.html/ /assets/; do expect_line "[ui] probe: served $path 404 with policy"; done
expect_line "[ui] probe: start position 60 60"
expect_line "[ui] probe: size after set 980x300"
expect_line "[ui] probe: resized 980x300"
for label in answer settings; do
  wait_for_line "^\[ui\] probe: $label got ping" || fail "the $label page got no event"
  expect_line "[ui] probe: $label got ping intact"
done
kept=$(sed -n 's/^\[ui\] probe: stored //p' "$log")
[[ -n $kept ]] || fail "nothing stored"

overlay=$(window_state "Kestrowl")
answer=$(window_state "Kestrowl — Answer")
settings=$(window_state "Kestrowl — Settings")
# The overlay is not resizable by the user, yet the page sized it; the page has also
# centred it at the top of the screen by now.
[[ $overlay == "IsViewable 470 12 980x300" ]] || fail "overlay: $overlay (want IsViewable 470 12 980x300)"
[[ $answer == IsUnMapped* ]] || fail "answer: $answer (want IsUnMapped)"
[[ $settings == IsUnMapped* ]] || fail "settings: $settings (want IsUnMapped)"
quit_by_click
# Where only loopback exists the update check at start fails before the program has quit, not
# after the resolver gives up.
grep -q '^\[update\] check failed (offline?): ' "$log" || fail "the update check at start had not failed when the program quit"
((failures)) && { echo "--- first run" >&2; cat "$log" >&2; }

# --- second run: the same data folder
start second probe-second-run.js
wait_for_line '^\[ui\] probe: ready$' || fail "second run: the page did not report ready"
expect_line "[ui] probe: found $kept"
grep -q '^\[ui\] console:' "$log" && fail "console output in the second run"
quit_by_click
((failures)) && { echo "--- second run" >&2; cat "$log" >&2; }

exit $((failures > 0))
