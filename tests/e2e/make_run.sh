#!/usr/bin/env bash
# `make run` as a headless machine sees it: no display, no session bus, no sound server and
# no KW_BASE_URL, so scripts/run-dev starts a private Xvfb, a D-Bus session with its keyring,
# PulseAudio and the stand-in service. The program signs in and listens; the two commands the
# terminal shows for speaking to it, pasted as they stand, bring the stand-in's first line;
# then it stops and quits (its probe). Afterwards nothing that run started still runs, and
# nothing was written outside the data folder the user set. The terminal shows its display,
# what the run hears and where it keeps its data, and none of the private bus's own lines.
# With --bus the machine has a session bus (one of the test's own, with neither a keyring nor an
# accessibility bus on it), so that run-dev starts no private session, whose home would hide
# what is written into the user's.
#   make_run.sh CLIENT STAND_IN [--bus]
set -uo pipefail
exe=$1 stand_in=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/tests/desktop/harness.sh"
work=$(mktemp -d)
sid= pulse=
log=$work/out
session_bus=()
[[ ${3:-} == --bus ]] && session_bus=(env NO_AT_BRIDGE=1 dbus-run-session
  --config-file="$root/scripts/session-bus.conf" --dbus-daemon="$root/scripts/dbus-daemon-syslog" --)
# The folder of the private PulseAudio that run-dev reported starting; nothing without one.
private_pulse() {
  sed -n 's/^    PULSE_SERVER=unix:\(.*\)\/native paplay speech\.wav$/\1/p' "$log" 2>/dev/null
}
# TERM first, so that run-dev's own clean-up stops what it started outside the session.
cleanup() {
  if [[ -n $sid ]] && pgrep -s "$sid" >/dev/null; then
    pkill -TERM -s "$sid" 2>/dev/null
    for _ in $(seq 50); do
      pgrep -s "$sid" >/dev/null || break
      sleep 0.1
    done
    pkill -KILL -s "$sid" 2>/dev/null
  fi
  [[ -n $pulse ]] || pulse=$(private_pulse)
  [[ -n $pulse ]] && pgrep -f "$pulse/daemon.pa" >/dev/null && "$root/scripts/test-pulseaudio" stop "$pulse"
  rm -rf "$work"
}
trap cleanup EXIT

# Its own session, so that whatever it starts can be found afterwards, and a home of its own,
# which it is to leave as it found it.
mkdir "$work/home" "$work/paste"
probe_script=$(page_script "$here/probe-make-run.js")
setsid bash -c 'echo $$ >"$0/sid"; exec "$@"' "$work" \
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR -u KW_BASE_URL \
  -u APPDATA -u LOCALAPPDATA -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u XDG_STATE_HOME \
  HOME="$work/home" XDG_DATA_HOME="$work/data" \
  PULSE_SERVER=unix:/nonexistent KW_TEST_HOOK_PAGE_SCRIPT="$probe_script" \
  "${session_bus[@]}" "$root/scripts/run-dev" "$exe" "$stand_in" >"$log" 2>&1 &
pid=$!
for _ in $(seq 50); do [[ -s $work/sid ]] && break; sleep 0.05; done
sid=$(cat "$work/sid")
# A person takes a screenshot of the display it names (the only one in this test's network
# namespace: its own Xvfb's).
if wait_for_line '^run-dev: display :[0-9]+ \(Xvfb, openbox\)$'; then
  display=$(sed -n 's/^run-dev: display \(:[0-9]*\) (Xvfb, openbox)$/\1/p' "$log")
  import -display "$display" -window root "$work/screen.png" || fail "no screenshot of display $display"
else
  fail "make run does not name its display"
fi
# What a person pastes from the terminal, played again until the run ends.
if wait_for_line '^\[ui\] probe: listening$'; then
  commands=$(grep -E '^    (espeak-ng|PULSE_SERVER=)' "$log")
  (cd "$work/paste" && while kill -0 "$pid" 2>/dev/null; do bash -c "$commands" >>"$work/paste.log" 2>&1 || break; done) &
  # Nothing on the private bus could use an accessibility bus, and none starts there.
  accessibility=$(pgrep -a -s "$sid" | grep -E 'at-spi|accessibility')
  [[ -z $accessibility ]] || fail "an accessibility bus runs: $(tr '\n' ';' <<<"$accessibility")"
fi
wait_exit "$pid" 120
status=$?
if ((status == 124)); then
  fail "the run did not end"
elif ((status != 0)); then
  fail "exit status $status"
fi
((${#session_bus[@]})) ||
  expect_line "run-dev: no session bus; starting a private one with an unlocked keyring (the sign-in ends with the run)"
for line in "run-dev: no display; starting Xvfb with openbox" \
  "run-dev: the client's data folder (device identity, the page's settings) is $work/data/kestrowl-client; it is kept between runs" \
  '[ui] probe: login {"ok":true,"error":null}' "[ui] probe: listening" \
  "[ui] probe: heard $(head -n1 "$root/tools/stand-in/interview.txt")" \
  "[exit] settle finished (timed_out=false)" "[stand-in] stopped"; do
  expect_line "$line"
done
grep -q '^\[stand-in\] listening on http://127.0.0.1:' "$log" || fail "no stand-in"
grep -q '^\[stand-in\] it recognises no speech: ' "$log" || fail "the stand-in does not say what it hears"
pulse=$(private_pulse)
[[ -n $pulse ]] || fail "no private PulseAudio"
grep -q "^run-dev: no sound server; a private one listens, and the client hears only what is played into it" "$log" ||
  fail "make run does not say what the client hears"
[[ $(grep -cE '^    (espeak-ng -w speech\.wav "[^"]+"|PULSE_SERVER=unix:/[^ ]+/native paplay speech\.wav)$' "$log") == 2 ]] ||
  fail "make run does not print the espeak-ng and paplay commands on lines of their own"
# The data folder the user set holds the device identity, and nothing the user cannot act on
# reaches the terminal: neither the private bus nor an accessibility bus speaks.
[[ -s $work/data/kestrowl-client/device-id ]] || fail "no device identity in the data folder the user set"
if grep -E 'dbus-daemon|org\.a11y|SpiRegistry|at-spi' "$log" >&2; then fail "the private bus's lines reach the terminal"; fi
# Nothing else was written: not into the home (a window manager's log, a sound server's
# cookie), nor beside the data folder.
left=$(find "$work/home" -mindepth 1 | sed "s|^$work/home/||")
[[ -z $left ]] || fail "written into the home: $(tr '\n' ' ' <<<"$left")"
[[ $(ls -A "$work/data") == kestrowl-client ]] || fail "beside the data folder: $(ls -A "$work/data" | tr '\n' ' ')"

# Everything it started has ended: its session, and the sound server that left it.
for _ in $(seq 100); do
  [[ -z $(pgrep -s "$sid") ]] && { [[ -z $pulse ]] || ! pgrep -f "$pulse/daemon.pa" >/dev/null; } && break
  sleep 0.1
done
[[ -z $(pgrep -s "$sid") ]] || fail "left running: $(pgrep -a -s "$sid" | tr '\n' ';')"
[[ -n $pulse ]] && pgrep -f "$pulse/daemon.pa" >/dev/null && fail "the private PulseAudio is still running"
((failures)) && cat "$log" >&2
exit $((failures > 0))
