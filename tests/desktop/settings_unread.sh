#!/usr/bin/env bash
# The real program against a service that signs in but cannot read the account, the profile
# or the directions (503): the settings say what could not be read, offer to load the profile
# again, and nothing can be saved over it.
#   settings_unread.sh EXE FAKE_SERVICE SCREENSHOTS
set -uo pipefail
exe=$1
fake=$2
shots=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/harness.sh"
work=$(mktemp -d)
pid= fake_pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [[ -n $fake_pid ]] && kill "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export APPDATA=$work/data XDG_DATA_HOME=$work/data
unset LOCALAPPDATA KW_NO_CAPTURE_PROTECT
mkdir -p "$shots"
"$fake" --failing-account >"$work/fake.url" 2>"$work/fake.log" &
fake_pid=$!
for _ in $(seq 100); do [[ -s $work/fake.url ]] && break; sleep 0.05; done
[[ -s $work/fake.url ]] || { echo "the fake service did not start" >&2; exit 1; }

log=$work/program.log
stand_in_log=$work/fake.log
KW_BASE_URL=$(head -n1 "$work/fake.url") KW_TEST_HOOK_PAGE_SCRIPT=$here/probe-settings-unread.js "$exe" 2>"$log" &
pid=$!

click() { xdotool mousemove --window "$(window_id "$1")" $2 click 1; }
expect_probe() {
  local got
  got=$(probe "$1") || { fail "no probe line \"$1\""; return; }
  [[ $got == "$2" ]] || fail "$1: \"$got\" (want \"$2\")"
}

email=$(probe "overlay: email at") || { fail "no sign-in form"; finish; }
password=$(probe "overlay: password at")
click "Kestrowl" "$email"
xdotool type --delay 15 "ann@example.com"
click "Kestrowl" "$password"
xdotool type --delay 15 "secret"
xdotool key Return
gear=$(probe "overlay: gear at") || { fail "no toolbar"; finish; }
quit=$(probe "overlay: quit at")
click "Kestrowl" "$gear"

expect_probe "settings: profile" "Не удалось загрузить профиль.Повторить"
expect_probe "settings: save" "none"
expect_probe "settings: balance" "Не удалось загрузить"
sleep 0.5
import -window "$(window_id "Kestrowl — Settings")" "$shots/settings-unread.png" 2>/dev/null || fail "no screenshot"

click "Kestrowl" "$quit"
wait_exit "$pid" 10 || fail "the program did not end after Quit"
pid=
kill "$fake_pid" && wait "$fake_pid"
fake_pid=
grep -qx '\[fake\] GET /me/profile' "$work/fake.log" || fail "the profile was never asked for"
grep -q '^\[fake\] PUT /me/profile' "$work/fake.log" && fail "a profile was saved over the one the service holds"
page_errors <"$log" | grep -q . && fail "console errors in the page"
finish
