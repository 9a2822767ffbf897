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
begin_test
trap end_test EXIT
export HOME=$work/home
mkdir -p "$shots" "$work/home"
name=no-keyring-silent
if [[ $mode == --no-bus ]]; then
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus
  name=no-keyring-no-bus
fi
start_service "$fake"

log=$work/program.log
start_program "$here/probe-no-keyring.js"

# The stored sign-in is looked for first: without an answer, the form comes once that gives up.
email=$(probe "overlay: email at" 1 30) || { fail "no sign-in form within 30 s"; finish; }
password=$(probe "overlay: password at")
type_sign_in "$email" "$password"

# The service answers at once; the keyring's silence may hold the sign-in up to its bound only.
notice=$(probe "overlay: keyring notice" 1 20) || { fail "no toolbar within 20 s of signing in"; finish; }
[[ $notice == "Вход не запомнится | Хранилище паролей системы недоступно: после выхода придётся войти снова." ]] ||
  fail "the notice reads \"$notice\""
[[ $(probe "overlay: notices") == 1 ]] || fail "the notice is not shown once"
quit=$(probe "overlay: quit at") || { fail "no quit button"; finish; }
import -window "$(window_id Kestrowl)" "$shots/$name.png" 2>/dev/null || fail "no screenshot"

click_in Kestrowl "$quit"
expect_exit 10 Quit
pid=
grep -q '^\[keyring\] ' "$log" || fail "no [keyring] line"
grep -q 'refresh-views' "$log" && fail "a refresh token in the log"
page_errors <"$log" | grep -q . && fail "console errors in the page"
finish
