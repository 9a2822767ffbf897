# Helpers of the desktop tests, sourced by their scripts: the test's folder and what it starts
# (the service, a sound server, the program with its page probe), failures, the program's log
# ($log, from the program $pid) and its X windows.

harness_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_root=$(cd "$harness_dir/../.." && pwd)

# A script that sources this starts the program, which runs where only loopback exists: the
# test's command begins with scripts/loopback-only, so that its display, bus, sound server and
# service are started in there with it.
loopback_only=$source_root/scripts/loopback-only
"$loopback_only" --check || {
  echo "FAIL: $0 starts the program, so its test must run under scripts/loopback-only (first in its command)" >&2
  exit 1
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The test's own folder $work, which holds the program's data: nothing of the user's is read or
# written, and no service address of the caller's reaches the program.
begin_test() {
  work=$(mktemp -d)
  pid= service_pid=
  export APPDATA=$work/data XDG_DATA_HOME=$work/data
  unset LOCALAPPDATA KW_NO_CAPTURE_PROTECT KW_BASE_URL
}
# The clean-up that a script registers (trap end_test EXIT): the program with its web processes,
# the service and the sound server stopped, and $work removed. A script that starts more ends
# that in a clean-up of its own, which then calls this.
end_test() {
  # The program leads a process group of its own (start_program), which holds its web processes.
  [[ -n $pid ]] && kill -- -"$pid" 2>/dev/null
  [[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null
  wait 2>/dev/null
  [[ -d $work/pulse ]] && "$source_root/scripts/test-pulseaudio" stop "$work/pulse"
  rm -rf "$work"
}

# Starts the service that stands in for the real one, COMMAND… (the fake service or the
# stand-in), its lines in $stand_in_log (default $work/service.log), and exports its address as
# KW_BASE_URL, so that the program started next talks to it.
start_service() {
  : "${stand_in_log:=$work/service.log}"
  "$@" >"$work/service.url" 2>"$stand_in_log" &
  service_pid=$!
  for _ in $(seq 100); do [[ -s $work/service.url ]] && break; sleep 0.05; done
  [[ -s $work/service.url ]] || { echo "FAIL: the service did not start: $*" >&2; exit 1; }
  KW_BASE_URL=$(head -n1 "$work/service.url")
  export KW_BASE_URL
}
# Stops the service, so that its log holds all it will write.
stop_service() {
  kill "$service_pid" && wait "$service_pid"
  service_pid=
}
# "<email> <password>", the account that the stand-in service made up and wrote in its log.
stand_in_account() {
  sed -n 's/^\[stand-in\] sign in as \(.*\) with the password \(.*\)$/\1 \2/p' "$stand_in_log"
}

# A private PulseAudio in $work/pulse, stopped by end_test, which the program started next hears.
start_pulseaudio() {
  PULSE_SERVER=$("$source_root/scripts/test-pulseaudio" start "$work/pulse" 60) ||
    { echo "FAIL: no PulseAudio daemon" >&2; exit 1; }
  export PULSE_SERVER
}

# The page script of the program: probe-prelude.js, then the files given (a page probe, and what
# it reads before it), in $work/probe.js, whose path this prints.
page_script() {
  cat "$harness_dir/probe-prelude.js" "$@" >"$work/probe.js"
  echo "$work/probe.js"
}
# Starts the program ($exe, or the command after "--") with the page script of the files given,
# its standard error in $log, leading a process group of its own, which holds its web processes
# too; $pid is its process.
#   start_program FILE… [-- COMMAND…]
start_program() {
  local files=() script
  while (($#)) && [[ $1 != -- ]]; do
    files+=("$1")
    shift
  done
  (($#)) && shift
  (($#)) || set -- "$exe"
  script=$(page_script "${files[@]}")
  KW_TEST_HOOK_PAGE_SCRIPT=$script setsid "$@" 2>"$log" &
  pid=$!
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

# Waits up to $1 seconds for the program to end after $2 (what ended it: "Quit"), and fails
# unless it ended with status 0; returns wait_exit's status.
expect_exit() {
  wait_exit "$pid" "$1"
  local status=$?
  if ((status == 124)); then
    fail "the program was still running $1 s after $2"
  elif ((status > 128)); then
    fail "the program died of signal $((status - 128)) after $2"
  elif ((status != 0)); then
    fail "exit status $status after $2"
  fi
  return "$status"
}

# Fails unless the page probe line "<what> <value>" ($1) comes, with the value $2.
expect_probe() {
  local got
  got=$(probe "$1") || { fail "no probe line \"$1\""; return; }
  [[ $got == "$2" ]] || fail "$1: \"$got\" (want \"$2\")"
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

# A click at "<x> <y>" ($2) inside the window titled $1.
click_in() {
  # shellcheck disable=SC2086
  xdotool mousemove --window "$(window_id "$1")" $2 click 1
}
# Signs in as a person does, at the places of the sign-in form's fields that the overlay's
# probe reported ($1, $2: "<x> <y>"): a click into each field, the address ($3, default
# ann@example.com) and the password typed, then Return.
type_sign_in() {
  click_in Kestrowl "$1"
  xdotool type --delay 15 "${3:-ann@example.com}"
  click_in Kestrowl "$2"
  xdotool type --delay 15 secret
  xdotool key Return
}

# The program $pid has only loopback, so nothing it sends leaves the machine.
expect_loopback_only() {
  "$loopback_only" --check "$pid" || fail "the program has network interfaces besides lo"
}

# Ends a test: on failures, the last lines of the program's log ($log) and of the service's
# ($stand_in_log, where the test started one) first; the exit status tells whether any failed.
finish() {
  if ((failures)); then
    echo "--- program (${log})" >&2
    tail -n 80 "$log" >&2
    if [[ -n ${stand_in_log:-} ]]; then
      echo "--- stand-in (${stand_in_log})" >&2
      tail -n 40 "$stand_in_log" >&2
    fi
  fi
  exit $((failures > 0))
}
# A step that must hold for the test to go on.
must() { "$@" || finish; }
