# X window helpers of the desktop tests, sourced by their scripts.

# The X window whose title is exactly $1.
window_id() {
  local id
  for id in $(xdotool search --name "^Kestrowl" 2>/dev/null); do
    [[ $(xdotool getwindowname "$id") == "$1" ]] && { echo "$id"; return; }
  done
}

# "<map state> <x> <y> <width>x<height>" of the window whose title is exactly $1.
window_state() {
  local id
  for id in $(window_id "$1"); do
    xwininfo -id "$id" | awk '/Map State:/ {m=$3} /Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4}
      /Width:/ {w=$2} /Height:/ {h=$2} END {print m, x, y, w "x" h}'
    return
  done
  echo "missing"
}
