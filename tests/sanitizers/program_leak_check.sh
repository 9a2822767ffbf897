#!/usr/bin/env bash
# The program ends through the leak check: asked to list the suppressions it used, it lists
# those that the web stack's start-up needs, which only a check at its end can have used.
#   program_leak_check.sh PROGRAM
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../desktop/harness.sh"
work=$(mktemp -d)
pid=
trap 'kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
log=$work/log
APPDATA=$work/data LSAN_OPTIONS="${LSAN_OPTIONS:-}:print_suppressions=1" \
  KW_TEST_HOOK_PAGE_SCRIPT=$here/probe-quit.js "$1" 2>"$log" &
pid=$!
wait_exit "$pid" 60
status=$?
((status == 0)) || fail "exit status $status after quit_app"
grep -qx 'Suppressions used:' "$log" || fail "the program ended without a leak check"
((failures)) && cat "$log" >&2
exit $((failures > 0))
