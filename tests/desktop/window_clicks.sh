#!/usr/bin/env bash
# The real program against the stand-in service, under the display of scripts/with-xvfb and the
# D-Bus session of scripts/with-keyring: the answer and settings windows clicked through XTest
# as a person clicks them, with another program's window under all of ours that counts the
# presses it gets. A double-click on a control that hides or shrinks one of our windows (the
# answer's close and delete, the settings' close, the toolbar's Answer toggle, a menu's last
# item) reaches nothing beneath; a double or triple click on delete removes one answer, two
# clicks 600 ms apart two; a tap on a window's drag area moves nothing; a window opened again
# shows no frame of the answer it showed before, read off the screen every millisecond or two
# from the key press on, and so does the settings window opened again, and the answer window
# brought back by the hide-all key after an answer began while it was hidden; the gear's
# tooltip goes when its click opens the settings window.
# With --composited, under xcompmgr. A screenshot of each case and the program's lines go to
# SHOTS.
#   window_clicks.sh CLIENT STAND_IN FRAMES SHOTS --plain|--composited
set -uo pipefail
exe=$1 stand_in=$2 frames=$3 shots=$4 mode=$5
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
# Another program's window under all of ours, which reports the presses it gets.
xev -geometry 1920x1080+0+0 -name "under our windows" -event button >"$work/under.log" 2>&1 &
under=$!
start_service "$stand_in" --port 0
read -r email password < <(stand_in_account)
printf 'window.__kwWindowClicksCredentials = {"email": "%s", "password": "%s"};\n' "$email" "$password" >"$work/credentials.js"

start_program "$work/credentials.js" "$here/probe-lines.js" "$here/probe-window-clicks.js"

# Clicks ($2 of them, $3 ms apart) on the control named $1; none may reach the window beneath.
clicks() {
  local at before
  at=$(settled_place "$1") || return 1
  before=$(presses_under)
  # shellcheck disable=SC2086
  xdotool mousemove $at click --repeat "$2" --delay "$3" 1
  # Past the double-click interval, for the pages to settle.
  sleep 1.2
  (($(presses_under) == before)) || fail "a click on \"$1\" reached the window under ours"
}
click() { clicks "$1" 1 0; }
double_click() { clicks "$1" 2 "${2:-100}"; }
answer_key() { xdotool key ctrl+alt+2; }
window_place() {
  local state
  state=$(window_state "$1")
  echo "${state#* }"
}

# A press and release with no time between them on the drag area of page $1 (window $2), then
# the pointer moved away: the window stays where it was.
tap_then_move() {
  local at before after
  at=$(settled_place "$1: drag") || return 1
  before=$(window_place "$2")
  # shellcheck disable=SC2086
  xdotool mousemove $at click 1 sleep 0.5 mousemove_relative -- 160 110 sleep 0.5 mousemove_relative -- 40 30 sleep 0.5
  after=$(window_place "$2")
  screenshot "$1-tapped"
  if [[ $after != "$before" ]]; then
    fail "a tap on the $1 window's drag area moved it from $before to $after"
    # A move that went on after the release ends with the next click.
    xdotool click 1
    sleep 0.5
  fi
}

# The window $1 is visible at the same place for half a second: its place, "x y WxH".
settled_window() {
  local now last=
  for _ in $(seq 50); do
    now=$(window_state "$1")
    [[ $now == IsViewable* && $now == "$last" ]] && { echo "${now#* }"; return 0; }
    last=$now
    sleep 0.5
  done
  fail "the window \"$1\" did not settle: $now"
  return 1
}

# The window titled $1, closed by the command $2 and opened again by $3, watched off the screen
# from the opening on until $4 holds: no frame shows what it showed before it closed. A
# screenshot of it before, of the reopened frame closest to that, and after, named after $5.
reopens_fresh() {
  local title=$1 close=$2 open=$3 opened=$4 name=$5 x y size w h ready seen apart closest frame
  read -r x y size <<<"$(settled_window "$title")"
  [[ -n $size ]] || return 1
  w=${size%x*} h=${size#*x}
  "$frames" grab "$x" "$y" "$w" "$h" "$work/old.ppm" || { fail "the window \"$title\" could not be read off the screen"; return 1; }
  "$close" || return 1
  coproc watcher { "$frames" watch "$x" "$y" "$w" "$h" "$work/old.ppm" 2000 "$work/closest.ppm"; }
  read -r ready <&"${watcher[0]}"
  [[ $ready == ready ]] || fail "the screen could not be watched"
  "$open"
  seen=$(cat <&"${watcher[0]}")
  wait "$watcher_PID" 2>/dev/null
  "$opened" || return 1
  "$frames" grab "$x" "$y" "$w" "$h" "$work/new.ppm"
  apart=$(compare -metric AE -fuzz 10% "$work/old.ppm" "$work/new.ppm" null: 2>&1)
  closest=$(sed -n 's/^closest //p' <<<"$seen")
  echo "$name reopened: $(tr '\n' ' ' <<<"$seen")(before and after differ in $apart pixels)"
  for frame in old:before-closing closest:reopened-closest-to-before new:reopened; do
    step=$((step + 1))
    convert "$work/${frame%%:*}.ppm" "$shots/$(printf %02d "$step")-$name-${frame#*:}.png"
  done
  ((apart > 5000)) || fail "$name: before and after look alike ($apart pixels apart)"
  # A frame of what it showed before differs from it by next to nothing; the page's own changes
  # since (a counter, the streaming mark) are a few hundred pixels.
  ((closest * 4 > apart)) || fail "$name: the reopened window showed what it showed before: a frame $closest pixels from it"
}

# Whether a tooltip window is shown.
tooltip_shown() {
  local id
  for id in $(xwininfo -root -children | awk '$1 ~ /^0x/ {print $1}'); do
    xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q TOOLTIP || continue
    xwininfo -id "$id" | grep -q IsViewable && return 0
  done
  return 1
}

must await "overlay: view" toolbar 60 "the sign-in did not leave the form"

# Five answers: four in the history and the current one.
for n in 1 2 3 4 5; do
  answer_key
  must await "answer: card" "$n/$n" 20 "answer $n did not arrive"
done
screenshot five-answers

# Closed and opened again by the answer hotkey: no frame of the previous answer shows, from
# the key press until the new answer's text comes.
close_answer() {
  click "answer: close"
  must await "answer: card" hidden 10 "the close button did not hide the answer"
}
answer_opened() { await "answer: card" "streaming 6/6" 5 "the answer hotkey did not open the new answer"; }
reopens_fresh "Kestrowl — Answer" close_answer answer_key answer_opened answer
must await "answer: card" 6/6 20 "the new answer did not end"

# Delete, double- and triple-clicked on a history entry: one answer each time.
click "answer: prev"
must await "answer: card" 5/6
double_click "answer: delete"
await "answer: card" 5/5 5 "a double-click on delete"
screenshot delete-double-clicked
click "answer: prev"
must await "answer: card" 4/5
clicks "answer: delete" 3 100
await "answer: card" 4/4 5 "a triple-click on delete"
screenshot delete-triple-clicked
# Two clicks 600 ms apart are two deletions: a history entry, then the current answer.
click "answer: prev"
must await "answer: card" 3/4
clicks "answer: delete" 2 600
await "answer: card" empty 5 "two clicks on delete 600 ms apart"
screenshot delete-clicked-twice

# Close, double-clicked on the empty answer, and on a full one.
double_click "answer: close"
await "answer: card" hidden 5
screenshot empty-answer-closed
answer_key
must await "answer: card" 3/3 20 "answer 7 did not arrive"
double_click "answer: close" 60
await "answer: card" hidden 5
screenshot answer-closed

# A tap on the answer's navigation bar.
answer_key
must await "answer: card" 4/4 20 "answer 8 did not arrive"
tap_then_move answer "Kestrowl — Answer"

# Deleting the last answer hides the window: the history first, from its oldest entry.
for want in 3/4 2/4 1/4; do
  click "answer: prev"
  must await "answer: card" "$want" 5
done
for want in 1/3 1/2 1/1; do
  click "answer: delete"
  must await "answer: card" "$want" 5
done
double_click "answer: delete"
await "answer: card" hidden 5 "deleting the last answer did not hide the window"
screenshot last-answer-deleted

# The gear, clicked, and the hand that clicked it moving a little on it: its tooltip does not
# come over the settings window that opened.
gear=$(settled_place "overlay: gear")
# shellcheck disable=SC2086
xdotool mousemove $gear click 1
must settled_window "Kestrowl — Settings" >/dev/null
xdotool mousemove_relative 2 1 sleep 0.3 mousemove_relative -- -1 0
sleep 1.5
tooltip_shown && fail "the gear's tooltip shows over the settings window"
screenshot settings-opened
tap_then_move settings "Kestrowl — Settings"
double_click "settings: close"
for _ in $(seq 50); do [[ $(window_state "Kestrowl — Settings") == IsUnMapped* ]] && break; sleep 0.1; done
[[ $(window_state "Kestrowl — Settings") == IsUnMapped* ]] || fail "the settings window did not close"
screenshot settings-closed
# Back on the gear, the pointer gets its tooltip again.
# shellcheck disable=SC2086
xdotool mousemove $gear sleep 0.3 mousemove_relative 2 1
for _ in $(seq 50); do tooltip_shown && break; sleep 0.1; done
tooltip_shown || fail "no tooltip over the gear"
screenshot gear-tooltip

# The settings window left with an edit never saved and its directions menu open, closed by
# Esc and opened again by the gear: no frame shows the edit or the menu, from the click until
# the profile is read anew.
open_settings() {
  # shellcheck disable=SC2086
  xdotool mousemove $gear click 1
}
close_settings() {
  xdotool key Escape
  for _ in $(seq 50); do [[ $(window_state "Kestrowl — Settings") == IsUnMapped* ]] && return 0; sleep 0.1; done
  fail "Esc did not close the settings window"
  return 1
}
settings_read() { await "settings: profile" 'stack ""' 10 "the settings opened again did not read the profile"; }
edit="an edit never saved, over the stored stack"
open_settings
must settled_window "Kestrowl — Settings" >/dev/null
at=$(settled_place "settings: stack") || finish
# shellcheck disable=SC2086
xdotool mousemove $at click 1 type "$edit"
must await "settings: profile" "stack \"$edit\"" 5
at=$(settled_place "settings: directions") || finish
# shellcheck disable=SC2086
xdotool mousemove $at click 1
must await "settings: menu" open 5
reopens_fresh "Kestrowl — Settings" close_settings open_settings settings_read settings
must close_settings

# The mode menu's last item, with the answer window hidden: what the menu leaves as it closes
# is the other program's.
click "overlay: mode button"
must await "overlay: menus" mode
double_click "overlay: last mode"
await "overlay: menus" none
await "overlay: task mode" Дизайн 5 "the last mode was not chosen"
screenshot last-mode-chosen

# The toolbar's Answer toggle.
answer_key
must await "answer: card" "streaming 1/1" 20 "answer 9 did not open"
double_click "overlay: answer toggle"
screenshot answer-toggled

# All windows hidden by the hide-all key over an answer, a new answer asked for meanwhile,
# and the windows brought back by the key: the answer window shows nothing of the answer it
# showed before, from the key press until the new answer shows.
answer_key
must await "answer: card" 2/2 20 "answer 10 did not arrive"
hide_all() {
  xdotool key ctrl+alt+backslash
  for _ in $(seq 50); do [[ $(window_state "Kestrowl — Answer") == IsUnMapped* ]] && return 0; sleep 0.1; done
  fail "the hide-all key did not hide the answer window"
  return 1
}
ask_then_show_all() {
  answer_key
  sleep 0.4
  xdotool key ctrl+alt+backslash
}
answer_back() { await "answer: card" "streaming 3/3" 5 "the answer asked for while hidden did not show"; }
reopens_fresh "Kestrowl — Answer" hide_all ask_then_show_all answer_back hidden-all

kill -0 "$pid" 2>/dev/null || fail "the program is gone"
page_errors <"$log" | grep -q . && fail "console errors in the pages"
finish
