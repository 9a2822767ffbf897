#!/usr/bin/env bash
# The real program under the display of scripts/with-xvfb: events emitted before the answer
# and settings pages have loaded, page events and native ones interleaved
# (probe-early-events.js), reach both pages, every one and in order; then the program quits.
set -uo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/harness.sh"
begin_test
trap end_test EXIT

log=$work/early.log
start_program "$here/probe-early-events.js"

expected="early 0, answer-done, early 1, answer-done, early 2, answer-done, early 3, answer-done, early 4, answer-done, early last"
for label in answer settings; do
  got=$(probe "$label: got") || { fail "the $label page reported nothing"; continue; }
  [[ $got == "$expected" ]] || fail "the $label page got: $got"
done
expect_exit 30 "both pages reported"
pid=
finish
