#!/usr/bin/env bash
# Without a display the program cannot build its shell: a fatal error, status 101.
set -u
err=$(mktemp)
trap 'rm -f "$err"' EXIT
"$1" 2>"$err"
status=$?
[[ $status -eq 101 ]] || { echo "FAIL: exit status $status, want 101" >&2; cat "$err" >&2; exit 1; }
grep -q '^\[start\] building the application failed: ' "$err" || { echo "FAIL: no fatal message" >&2; cat "$err" >&2; exit 1; }
