# Helpers of the desktop tests, sourced by their scripts: failures, the program's log
# ($log, from the program $pid) and its X windows.

# A script that sources this starts the program, which runs where only loopback exists: the
# test's command begins with scripts/loopback-only, so that its display, bus, sound server and
# service are started in there with it.
loopback_only=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/loopback-only
"$loopback_only" --check || {
  echo "FAIL: $0 starts the program, so its test must run under scripts/loopback-only (first in its command)" >&2
  exit 1
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Waits (at most 30 s, for slow machines) until $log holds $2 lines matching $1 (default 1).
wait_for_line() {
  for _ in $(seq 300); do
    (($(grep -cE -- "$1" "$log") >= ${2:-1})) && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  (($(grep -cE -- "$1" "$log") >= ${2:-1}))
}

# Waits up to $2 seconds for process $1 to end: its exit status, or 124 when it was still
# running and had to be killed.
wait_exit() {
  local pid=$1
  for _ in $(seq $(($2 * 10))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    wait "$pid"
    return 124
  fi
  wait "$pid"
}

# The value of the n-th (default: first) page probe line "[ui] probe: <what> <value>" in
# $log; waits up to $3 seconds (default 60) while the program runs.
probe() {
  local prefix="[ui] probe: $1 " n=${2:-1} limit=${3:-60} line
  for _ in $(seq $((limit * 10))); do
    line=$(grep -F -- "$prefix" "$log" | sed -n "${n}p")
    [[ -n $line ]] && { echo "${line#"$prefix"}"; return 0; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

# The page's console errors among the lines on standard input.
page_errors() {
  grep '^\[ui\] console: error'
}

count() { grep -cxF -- "$1" "$log"; }
expect_line() { grep -qxF -- "$1" "$log" || fail "no line \"$1\""; }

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

# The program $pid has only loopback, so nothing it sends leaves the machine.
expect_loopback_only() {
  "$loopback_only" --check "$pid" || fail "the program has network interfaces besides lo"
}

# Ends a test against the stand-in service: on failures, the last lines of the program's log
# ($log) and of the stand-in's ($stand_in_log) first; the exit status tells whether any failed.
finish() {
  if ((failures)); then
    echo "--- program (${log})" >&2
    tail -n 80 "$log" >&2
    echo "--- stand-in (${stand_in_log})" >&2
    tail -n 40 "$stand_in_log" >&2
  fi
  exit $((failures > 0))
}
# A step that must hold for the test to go on.
must() { "$@" || finish; }
