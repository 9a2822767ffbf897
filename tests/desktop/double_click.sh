#!/usr/bin/env bash
# The real program against the stand-in service, under the display of scripts/with-xvfb and the
# D-Bus session of scripts/with-keyring, with a private PulseAudio that plays nothing: every
# close and dismiss control of the overlay is double-clicked through XTest, 250 ms between the
# clicks, as a person does. The first click moves the layout (a banner closes, a menu or a tray
# row goes); the second must act on nothing that came under the pointer, neither in the overlay
# nor in the window of another program under it. The program keeps running and listening, and
# what the page shows as hovered follows the pointer. With --composited, under xcompmgr. A
# screenshot of each step and the lines of the program and the stand-in go to SHOTS.
#   double_click.sh CLIENT STAND_IN SHOTS --plain|--composited
set -uo pipefail
exe=$1 stand_in=$2 shots=$3 mode=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/harness.sh"
source "$here/probe_lines.sh"
begin_test
compositor= under=
cleanup() {
  [[ -n $compositor ]] && kill "$compositor" 2>/dev/null
  [[ -n $under ]] && kill "$under" 2>/dev/null
  end_test
}
trap cleanup EXIT
mkdir -p "$shots"
rm -f "$shots"/*.png "$shots"/*.log
log=$shots/client.log stand_in_log=$shots/stand-in.log

if [[ $mode == --composited ]]; then
  xcompmgr >/dev/null 2>&1 &
  compositor=$!
fi
# Another program's window under the overlay, which reports the presses it gets: a second
# click must not reach it either.
xev -geometry 1920x1080+0+0 -name "under the overlay" -event button >"$work/under.log" 2>&1 &
under=$!
start_pulseaudio
start_service "$stand_in" --port 0
read -r email password < <(stand_in_account)
printf 'window.__kwDoubleClickCredentials = {"email": "%s", "password": "%s"};\n' "$email" "$password" >"$work/credentials.js"

start_program "$work/credentials.js" "$here/probe-lines.js" "$here/probe-double-click.js"

double_click() {
  local at before
  at=$(settled_place "$1") || return 1
  before=$(presses_under)
  # shellcheck disable=SC2086
  xdotool mousemove $at click --repeat 2 --delay 250 1
  # Past the double-click interval, for the page to settle the window.
  sleep 1.2
  (($(presses_under) == before)) || fail "a click on \"$1\" reached the window under the overlay"
}
click() {
  local at
  at=$(settled_place "$1") || return 1
  # shellcheck disable=SC2086
  xdotool mousemove $at click 1
}
alive() {
  kill -0 "$pid" 2>/dev/null || { fail "the program is gone after $1"; finish; }
  grep -qF '[exit] quit_app invoked' "$log" && { fail "the program quit after $1"; finish; }
  return 0
}

must await view toolbar 60 "the sign-in did not leave the form"
must await banners none

# Another device holds the session: the start is refused and the takeover banner shows, above
# the toolbar, which moves down as the overlay sits at the top of the screen. The power button
# the pointer rested on has gone from under it.
token=$(curl -sf -A kestrowl -H 'Content-Type: application/json' -d "{\"email\": \"$email\", \"password\": \"$password\"}" \
  "$KW_BASE_URL/auth/login" | sed -n 's/.*"accessToken" *: *"\([^"]*\)".*/\1/p')
curl -sf -A kestrowl -X POST -H "Authorization: Bearer $token" -H 'X-Device-Id: other-device' -H 'X-Device-Name: other' \
  "$KW_BASE_URL/session/start" >/dev/null || fail "the other device's session did not start"
# shellcheck disable=SC2046
xdotool mousemove $(settled_place quit)
must await hovered "pill__quit in pill" 10 "the power button under the pointer"
xdotool key ctrl+alt+l
must await banners takeover
settled_place "takeover close" >/dev/null
await hovered "banner__close in banner" 10 "what lies under the pointer once the toolbar moved down"
screenshot takeover

# Two banners: closing the lower one moves the upper one where it was; the second click leaves
# it alone.
xdotool key ctrl+alt+shift+bracketright
must await banners "takeover update"
screenshot two-banners
double_click "update close"
alive "a double-click on the update banner's close button"
await banners takeover 10 "the second click closed the upper banner"
screenshot one-banner
double_click "takeover close"
alive "a double-click on the takeover banner's close button"
await banners none
await listening off
screenshot no-banner

# Listening, taken over from the other device.
xdotool key ctrl+alt+l
must await banners takeover
click "takeover continue"
must await listening on 30 "the takeover did not start listening"
xdotool key ctrl+alt+shift+bracketright
must await banners update
double_click "update close"
alive "a double-click on the update banner's close button while listening"
await banners none
await listening on

# Nothing heard for 15 s since listening began: "Live transcript unavailable". It comes
# before the menus and the tray, which it would otherwise move while they are pressed.
must await banners perm 30 "no banner for the silence"
screenshot no-audio
double_click "perm close"
alive "a double-click on the no-audio banner's close button"
await banners none
await listening on

# The menus: an entry double-clicked chooses once and closes its menu.
click "mode button"
must await menus mo__menu
double_click "second mode"
alive "a double-click in the mode menu"
await "task mode" Решить
await menus none
await hovered nothing 10 "the overlay shrank from under the pointer"
click "display button"
must await menus dp__menu
double_click "display item"
alive "a double-click in the display menu"
await menus none

# The screen tray: a double-click on a row's remove button removes that row only.
xdotool key ctrl+alt+3
must await shots 1 20 "no screen was queued"
xdotool key ctrl+alt+3
must await shots 2 20 "no second screen was queued"
# shellcheck disable=SC2046
xdotool mousemove $(settled_place add) mousedown 1 sleep 0.6 mouseup 1
must await menus st__menu 10 "a long press on + did not open the tray"
screenshot tray
double_click "first shot drop"
alive "a double-click on a queued screen's remove button"
await shots 1 10 "the second click removed the next screen too"
double_click "clear shots"
alive "a double-click on the tray's Clear"
await shots 0
click add
await menus none
await listening on
screenshot after

page_errors <"$log" | grep -q . && fail "console errors in the page"
finish
