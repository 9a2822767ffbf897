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
begin_test
trap end_test EXIT
mkdir -p "$shots"
start_service "$fake" --failing-account

log=$work/program.log
start_program "$here/probe-settings-unread.js"

email=$(probe "overlay: email at") || { fail "no sign-in form"; finish; }
password=$(probe "overlay: password at")
type_sign_in "$email" "$password"
gear=$(probe "overlay: gear at") || { fail "no toolbar"; finish; }
quit=$(probe "overlay: quit at")
click_in "Kestrowl" "$gear"

expect_probe "settings: profile" "Не удалось загрузить профиль.Повторить"
expect_probe "settings: save" "none"
expect_probe "settings: balance" "Не удалось загрузить"
sleep 0.5
import -window "$(window_id "Kestrowl — Settings")" "$shots/settings-unread.png" 2>/dev/null || fail "no screenshot"

click_in "Kestrowl" "$quit"
expect_exit 10 Quit
pid=
stop_service
grep -qx '\[fake\] GET /me/profile' "$stand_in_log" || fail "the profile was never asked for"
grep -q '^\[fake\] PUT /me/profile' "$stand_in_log" && fail "a profile was saved over the one the service holds"
page_errors <"$log" | grep -q . && fail "console errors in the page"
finish
