#!/usr/bin/env bash
# The program ends through the leak check: asked to list the suppressions it used, it lists
# those that the web stack's start-up needs, which only a check at its end can have used.
#   program_leak_check.sh PROGRAM
set -uo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../desktop/harness.sh"
begin_test
trap end_test EXIT
log=$work/log
LSAN_OPTIONS="${LSAN_OPTIONS:-}:print_suppressions=1" start_program "$here/probe-quit.js"
expect_exit 60 quit_app
pid=
grep -qx 'Suppressions used:' "$log" || fail "the program ended without a leak check"
((failures)) && cat "$log" >&2
exit $((failures > 0))
