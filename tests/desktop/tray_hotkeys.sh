#!/usr/bin/env bash
# The real program under the display that scripts/with-xvfb provides, with trayer as the
# tray host: the stealth-mode tray icon (embedding, clicks, the menu's Quit) and the global
# hotkeys (a held key, window hiding, answer navigation, a Cyrillic layout, a combination
# another client holds), a restart that hands the new program nothing but standard input,
# output and error, and a restart after the program's file was replaced.
set -uo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/harness.sh"
begin_test
tray= wm=
cleanup() {
  [[ -n $tray ]] && kill "$tray" 2>/dev/null
  [[ -n $wm ]] && kill "$wm" 2>/dev/null
  end_test
}
trap cleanup EXIT

# Starts $1 (the program) with its standard error in $log.
start() {
  log=$work/$2.log
  start_program "$here/probe-tray.js" -- "$1"
}

# Waits for the program to end (at most 30 s) and sets $status.
wait_for_exit() {
  wait_exit "$pid" 30
  status=$?
  ((status == 124)) && fail "the program did not end"
  pid=
}

# The overlay's map state. The tray icon bears the same name: the overlay is the wide one.
overlay_state() {
  local id state=missing
  for id in $(xdotool search --name '^Kestrowl$' 2>/dev/null); do
    read -r map width < <(xwininfo -id "$id" | awk '/Map State:/ {m=$3} /Width:/ {w=$2} END {print m, w}')
    ((width > 100)) && state=$map
  done
  echo "$state"
}

# "<x> <y>" of the centre of the program's icon inside trayer's panel; nothing without one.
tray_icon_centre() {
  xwininfo -root -tree | awk '
    /"panel": \("panel" "trayer"\)/ { inpanel = 1; depth = match($0, /[^ ]/); next }
    inpanel && match($0, /[^ ]/) <= depth { inpanel = 0 }
    inpanel && /"Kestrowl": \("kestrowl" "Kestrowl"\)/ {
      for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+x[0-9]+\+/) geo = $i
      for (i = 1; i <= NF; i++) if ($i ~ /^\+-?[0-9]+\+-?[0-9]+$/) abs = $i
      split(geo, g, /[x+]/); split(abs, a, /\+/)
      print a[2] + int(g[1] / 2), a[3] + int(g[2] / 2); exit }'
}

# Waits (at most 10 s) for the program's icon in the tray host, or with "gone" for it to leave.
wait_for_icon() {
  local want=${1:-there} now
  for _ in $(seq 100); do
    now=gone
    [[ -n $(tray_icon_centre) ]] && now=there
    [[ $now == "$want" ]] && return 0
    sleep 0.1
  done
  return 1
}

wait_for_overlay() {
  for _ in $(seq 50); do
    [[ $(overlay_state) == "$1" ]] && return 0
    sleep 0.1
  done
  fail "overlay $(overlay_state), want $1 ($2)"
}

click_icon() {
  local centre
  centre=$(tray_icon_centre)
  [[ -n $centre ]] || { fail "no tray icon to click"; return; }
  # shellcheck disable=SC2086
  xdotool mousemove $centre click "$1"
}

start_tray_host() {
  trayer --edge bottom --align right --widthtype pixel --width 120 --heighttype pixel --height 32 \
    --transparent false >/dev/null 2>&1 &
  tray=$!
}
start_tray_host

# --- tray icon and hotkeys
start "$exe" main
wait_for_line '^\[ui\] probe: stealth off$' || fail "the page did not turn stealth off"
wait_for_icon || fail "stealth off: no icon embedded in the tray host"
import -window root "$work/tray.png" 2>/dev/null

wait_for_overlay IsViewable "at start"
click_icon 1
wait_for_overlay IsUnMapped "after a left click on the icon"
click_icon 1
wait_for_overlay IsViewable "after a second left click"

xdotool keydown ctrl+alt+l
sleep 2
xdotool keyup ctrl+alt+l
sleep 0.5
wait_for_line '^\[ui\] probe: hotkey toggle-listen$'
[[ $(count "[ui] probe: hotkey toggle-listen") -eq 1 ]] || fail "holding Ctrl+Alt+L gave $(count "[ui] probe: hotkey toggle-listen") hotkey events, want 1"

xdotool key ctrl+alt+backslash
wait_for_overlay IsUnMapped "after Ctrl+Alt+Backslash"
xdotool key ctrl+alt+backslash
wait_for_overlay IsViewable "after Ctrl+Alt+Backslash again"

xdotool key ctrl+alt+shift+Next
wait_for_line '^\[ui\] probe: answer-nav scroll-down$' || fail "no answer-nav scroll-down"

xdotool key ctrl+alt+m  # the probe switches stealth on
wait_for_line '^\[ui\] probe: stealth on$' || fail "stealth was not switched on"
wait_for_icon gone || fail "stealth on: the icon is still in the tray"
xdotool key ctrl+alt+m  # and off again
wait_for_line '^\[ui\] probe: stealth off$' 2
wait_for_icon || fail "stealth off again: no icon"

before=$(xdotool search --onlyvisible --class kestrowl 2>/dev/null | sort)
click_icon 3
menu=
for _ in $(seq 50); do
  menu=$(comm -13 <(echo "$before") <(xdotool search --onlyvisible --class kestrowl 2>/dev/null | sort) | head -n1)
  [[ -n $menu ]] && break
  sleep 0.1
done
if [[ -z $menu ]]; then
  fail "a right click mapped no menu"
else
  import -window root "$work/menu.png" 2>/dev/null
  read -r mx my mw mh < <(xwininfo -id "$menu" | awk '/Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4}
    /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}')
  xdotool mousemove $((mx + mw / 2)) $((my + mh * 3 / 4)) click 1  # "Quit Kestrowl"
  wait_for_exit
  [[ $status -eq 0 ]] || fail "exit status $status after the menu's Quit"
  expect_line "[exit] ExitRequested (code=Some(0)) — settling session"
  expect_line "[exit] settle finished (timed_out=false)"
  grep -qxF "[exit] quit_app invoked" "$log" && fail "the tray's Quit wrote the quit_app line"
fi
((failures)) && { echo "--- tray and hotkeys" >&2; cat "$log" >&2; }
[[ -n $pid ]] && { kill "$pid"; wait "$pid"; pid=; }

# --- no tray host at first, a Cyrillic layout alone, a restart of the program, and one after
# its file was replaced
kill "$tray"
wait "$tray" 2>/dev/null
tray=
mkdir -p "$work/bin"
cp "$exe" "$work/bin/kestrowl"
setxkbmap -layout ru
export KW_TEST_HOOK_LIST_FDS=1
start "$work/bin/kestrowl" layout
unset KW_TEST_HOOK_LIST_FDS
wait_for_line '^\[ui\] probe: stealth off$' || fail "layout ru: the program did not start"
grep -q '^\[stealth\]' "$log" && fail "stealth off without a tray host logged a failure"
start_tray_host
wait_for_icon || fail "the icon did not embed once a tray host started"
# The keys at the places of L and E, which carry Cyrillic letters here.
xdotool key ctrl+alt+Cyrillic_de
wait_for_line '^\[ui\] probe: hotkey toggle-listen$' || fail "layout ru: Ctrl+Alt+L gave no hotkey"
xdotool key ctrl+alt+Cyrillic_u  # the probe asks for a restart
wait_for_line '^\[start\] open descriptors: ' 2 || fail "the restarted program did not list its descriptors"
handed=$(grep '^\[start\] open descriptors: ' "$log" | sed -n 2p)
[[ $handed == "[start] open descriptors: 0 1 2" ]] || fail "the restart handed over more than standard input, output and error: $handed"
wait_for_line '^\[ui\] probe: stealth off$' 2 || fail "the restarted program's page did not start"
setxkbmap -layout us
printf '#!/bin/sh\necho "the new program ran" > "%s"\n' "$work/restarted" >"$work/bin/kestrowl.new"
chmod 755 "$work/bin/kestrowl.new"
mv "$work/bin/kestrowl.new" "$work/bin/kestrowl"
xdotool key ctrl+alt+e  # and again
wait_for_exit
[[ $(cat "$work/restarted" 2>/dev/null) == "the new program ran" ]] || fail "the restart did not run the replaced file"
expect_line "[exit] ExitRequested (code=Some(2147483647)) — settling session"
((failures)) && { echo "--- layout and restarts" >&2; cat "$log" >&2; }

# --- a combination that another client holds: openbox binds C-A-m
mkdir -p "$work/openbox"
sed 's|<keyboard>|<keyboard><keybind key="C-A-m"><action name="Execute"><command>true</command></action></keybind>|' \
  /etc/xdg/openbox/rc.xml >"$work/openbox/rc.xml"
openbox --replace --sm-disable --config-file "$work/openbox/rc.xml" >/dev/null 2>&1 &
wm=$!
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done
sleep 0.5
start "$exe" held
wait_for_exit
[[ $status -eq 101 ]] || fail "Ctrl+Alt+M held elsewhere: exit status $status, want 101"
expect_line "[start] building the application failed: plug-in global-shortcut: Ctrl+Alt+M is held by another program"
((failures)) && { echo "--- held combination" >&2; cat "$log" >&2; }

exit $((failures > 0))
