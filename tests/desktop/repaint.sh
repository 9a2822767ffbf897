#!/usr/bin/env bash
# The real program against the stand-in service, under the display of scripts/with-xvfb and the
# D-Bus session of scripts/with-keyring. Its pages walk through changes that repaint parts of
# the windows (probe-repaint.js), the answer scrolled with the hotkeys and the wheel and a
# banner closed with a click, sent through XTest as a person's are: first without a
# compositor, then with xcompmgr, then without one again; then, started anew under xcompmgr,
# the answer and the banner once more. At each checkpoint a screenshot of each window named
# must equal, within a small tolerance, the same window once the page has rendered the same
# state afresh. Without a compositor the windows must show the page's opaque background; with
# one, what lies behind. Each pair of screenshots goes to SHOTS for people to look at.
#   repaint.sh CLIENT STAND_IN SHOTS
set -uo pipefail
exe=$1 stand_in=$2 shots=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/harness.sh"
begin_test
compositor=
cleanup() {
  [[ -n $compositor ]] && kill "$compositor" 2>/dev/null
  end_test
}
trap cleanup EXIT
mkdir -p "$shots"
rm -f "$shots"/*.png

stand_in_log=$work/stand-in.log
start_service "$stand_in" --port 0
read -r email password < <(stand_in_account)

# Starts the program with the probe on the walk $1 ("transitions" or "composited").
run=
start_walk() {
  run=$1
  printf 'window.__kwRepaintCredentials = {"email": "%s", "password": "%s"};\nwindow.__kwRepaintPlan = "%s";\n' \
    "$email" "$password" "$run" >"$work/walk.js"
  log=$work/client-$run.log
  seen=0
  start_program "$work/walk.js" "$here/probe-repaint.js"
}

# Ends the program and every process of its group, and waits until its windows are gone.
stop_program() {
  kill -- -"$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=
  for _ in $(seq 100); do [[ -z $(window_id Kestrowl) ]] && break; sleep 0.1; done
}

title_of() {
  case $1 in
    overlay) echo "Kestrowl" ;;
    answer) echo "Kestrowl — Answer" ;;
    settings) echo "Kestrowl — Settings" ;;
  esac
}

# A screenshot of the window titled $1 in $2, once two in a row are the same.
settled_shot() {
  local id previous=$work/previous.png
  id=$(window_id "$1")
  [[ -n $id ]] || { fail "no window \"$1\""; return 1; }
  import -window "$id" "$previous" 2>/dev/null
  for _ in $(seq 20); do
    import -window "$id" "$2" 2>/dev/null
    [[ $(compare -metric AE "$previous" "$2" null: 2>&1) == 0 ]] && return 0
    cp "$2" "$previous"
  done
  fail "the window \"$1\" did not settle"
}

# Pixels that differ between $1 and $2 beyond a small fuzz, and the pixels of $1.
differing() { compare -metric AE -fuzz 3% "$1" "$2" null: 2>&1; }
pixels() { identify -format '%[fx:w*h]' "$1"; }

# The colour of one pixel of the screen, as #RRGGBB.
screen_pixel() { import -window root -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null | grep -o '#[0-9A-F]\{6\}' | head -n1; }

# Whether the overlay's top left corner, outside the page's panels, shows $1 (within 10 s).
overlay_corner_shows() {
  local x y
  for _ in $(seq 100); do
    read -r _ x y _ <<<"$(window_state Kestrowl)"
    [[ $(screen_pixel $((x + 1)) $((y + 1))) == "$1" ]] && return 0
    sleep 0.1
  done
  return 1
}

# The next line of the overlay's page in $line (waits up to two minutes).
seen=0
next_line() {
  local next
  for _ in $(seq 1200); do
    next=$(grep -F '[ui] probe: overlay: ' "$log" | sed -n "$((seen + 1))p")
    if [[ -n $next ]]; then
      seen=$((seen + 1))
      line=${next#'[ui] probe: overlay: '}
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  line="no line"
}

# The page's walk, each of its lines answered, until it has finished or stopped.
walk() {
  local name pages page n all id
  next_line
  [[ $line == "listening, opaque background #"* ]] || { fail "$run: the overlay's page did not start: $line"; return; }
  opaque=${line##* }
  opaque=${opaque^^}
  while true; do
    next_line
    case $line in
      "checkpoint "*)
        name=${line#checkpoint }
        pages=${name#*: }
        name=${name%%: *}
        for page in $pages; do settled_shot "$(title_of "$page")" "$work/$page-before.png"; done
        xdotool key ctrl+alt+shift+bracketright
        next_line
        [[ $line == "afresh $name" ]] || { fail "$run $name: the pages did not render afresh: $line"; return; }
        for page in $pages; do
          settled_shot "$(title_of "$page")" "$work/$page-afresh.png"
          n=$(differing "$work/$page-before.png" "$work/$page-afresh.png")
          all=$(pixels "$work/$page-before.png")
          # A thousandth of the window: the artefacts of a stale repaint are far larger.
          ((n * 1000 <= all)) || fail "$run $name: $page shows $n of $all pixels other than afresh"
          cp "$work/$page-before.png" "$shots/$run-${name// /-}-$page-before.png"
          cp "$work/$page-afresh.png" "$shots/$run-${name// /-}-$page-afresh.png"
        done
        xdotool key ctrl+alt+shift+bracketright
        ;;
      # What a person does: the answer scrolled with the hotkeys, the wheel turned over the
      # answer, a click in the overlay; the pointer then leaves the windows.
      "do scroll down")
        xdotool key --delay 150 ctrl+alt+shift+Next ctrl+alt+shift+Next ctrl+alt+shift+Next
        xdotool key ctrl+alt+shift+bracketright
        ;;
      "do wheel up "*)
        id=$(window_id "Kestrowl — Answer")
        # shellcheck disable=SC2086
        xdotool mousemove --window "$id" ${line#do wheel up } click --repeat 3 --delay 150 4 mousemove 1900 1060
        xdotool key ctrl+alt+shift+bracketright
        ;;
      "do click "*)
        id=$(window_id "Kestrowl")
        # shellcheck disable=SC2086
        xdotool mousemove --window "$id" ${line#do click } click 1 mousemove 1900 1060
        xdotool key ctrl+alt+shift+bracketright
        ;;
      "walk 1 done")
        overlay_corner_shows "$opaque" || fail "without a compositor the overlay does not show the opaque background"
        start_compositor
        overlay_corner_shows "$backdrop" || fail "with a compositor the overlay does not show what lies behind it"
        xdotool key ctrl+alt+shift+bracketright
        ;;
      "walk 2 done")
        stop_compositor
        overlay_corner_shows "$opaque" || fail "once the compositor left the overlay does not show the opaque background"
        xdotool key ctrl+alt+shift+bracketright
        ;;
      finished) return ;;
      *)
        fail "$run: the walk stopped: $line"
        return
        ;;
    esac
  done
}

# The compositor paints the screen where no window is in a colour of its own.
start_compositor() {
  local bare
  bare=$(screen_pixel 0 1079)
  xcompmgr >/dev/null 2>&1 &
  compositor=$!
  for _ in $(seq 100); do [[ $(screen_pixel 0 1079) != "$bare" ]] && break; sleep 0.1; done
  backdrop=$(screen_pixel 0 1079)
  [[ $backdrop != "$bare" ]] || fail "xcompmgr did not start compositing: the bare screen stays $bare"
}
stop_compositor() {
  kill "$compositor" && wait "$compositor" 2>/dev/null
  compositor=
}

start_walk transitions
walk
stop_program
start_compositor
start_walk composited
walk
overlay_corner_shows "$backdrop" || fail "started under a compositor the overlay does not show what lies behind it"

if ((failures)); then
  echo "--- program ($run)" >&2
  tail -n 40 "$log" >&2
fi
exit $((failures > 0))
