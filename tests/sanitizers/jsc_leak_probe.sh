#!/usr/bin/env bash
# The leak sanitizer, with lsan.supp, reports the one text that the probe drops, with the frames
# that made it, and nothing of the web stack's start-up.
#   jsc_leak_probe.sh PROBE
set -u
report=$(mktemp)
trap 'rm -f "$report"' EXIT
"$1" 2>"$report"
status=$?
fail() {
  echo "FAIL: $* (exit status $status)" >&2
  cat "$report" >&2
  exit 1
}
((status == 2)) && fail "no display"
((status == 3)) && fail "the page's text never came"
grep -q ' in jsc_value_to_string ' "$report" || fail "the dropped text is not reported"
grep -q ' in .*drop_text_of' "$report" || fail "the report does not name the probe's frame"
grep -qE '^SUMMARY: AddressSanitizer: [0-9]+ byte\(s\) leaked in 1 allocation\(s\)\.$' "$report" ||
  fail "more than the dropped text is reported, or nothing"
exit 0
