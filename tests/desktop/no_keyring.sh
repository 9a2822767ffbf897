#!/usr/bin/env bash
# The real program where the keyring cannot be reached: under scripts/with-silent-secrets (a
# Secret Service that never answers), or with a session bus address where no bus listens
# (--no-bus). Signing in by typing ends in time, the toolbar says once that the sign-in will
# not be kept, and Quit ends the program.
#   no_keyring.sh EXE FAKE_SERVICE SCREENSHOTS [--no-bus]
set -uo pipefail
exe=$1
fake=$2
shots=$3
mode=${4:-}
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
export APPDATA=$work/data XDG_DATA_HOME=$work/data HOME=$work/home
unset LOCALAPPDATA KW_NO_CAPTURE_PROTECT
mkdir -p "$shots" "$work/home"
name=no-keyring-silent
if [[ $mode == --no-bus ]]; then
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus
  name=no-keyring-no-bus
fi
"$fake" >"$work/fake.url" 2>"$work/fake.log" &
fake_pid=$!
for _ in $(seq 100); do [[ -s $work/fake.url ]] && break; sleep 0.05; done
[[ -s $work/fake.url ]] || { echo "the fake service did not start" >&2; exit 1; }

log=$work/program.log
KW_BASE_URL=$(head -n1 "$work/fake.url") KW_TEST_HOOK_PAGE_SCRIPT=$here/probe-no-keyring.js "$exe" 2>"$log" &
pid=$!
stand_in_log=$work/fake.log

click() { xdotool mousemove --window "$(window_id Kestrowl)" $1 click 1; }

# The stored sign-in is looked for first: without an answer, the form comes once that gives up.
email=$(probe "overlay: email at" 1 30) || { fail "no sign-in form within 30 s"; finish; }
password=$(probe "overlay: password at")
click "$email"
xdotool type --delay 15 "ann@example.com"
click "$password"
xdotool type --delay 15 "secret"
xdotool key Return

# The service answers at once; the keyring's silence may hold the sign-in up to its bound only.
notice=$(probe "overlay: keyring notice" 1 20) || { fail "no toolbar within 20 s of signing in"; finish; }
[[ $notice == "Вход не запомнится | Хранилище паролей системы недоступно: после выхода придётся войти снова." ]] ||
  fail "the notice reads \"$notice\""
[[ $(probe "overlay: notices") == 1 ]] || fail "the notice is not shown once"
quit=$(probe "overlay: quit at") || { fail "no quit button"; finish; }
import -window "$(window_id Kestrowl)" "$shots/$name.png" 2>/dev/null || fail "no screenshot"

click "$quit"
wait_exit "$pid" 10
status=$?
if ((status == 124)); then
  fail "the program did not end within 10 s of Quit"
elif ((status != 0)); then
  fail "exit status $status after Quit"
fi
pid=
grep -q '^\[keyring\] ' "$log" || fail "no [keyring] line"
grep -q 'refresh-views' "$log" && fail "a refresh token in the log"
page_errors <"$log" | grep -q . && fail "console errors in the page"
finish
