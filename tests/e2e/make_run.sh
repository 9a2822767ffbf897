#!/usr/bin/env bash
# `make run` as a headless machine sees it: no display, no session bus, no sound server and
# no KW_BASE_URL, so scripts/run-dev starts a private Xvfb, a D-Bus session with its keyring,
# PulseAudio and the stand-in service. The program signs in, listens until the relay is
# connected, stops and quits (its probe); afterwards nothing that run started still runs.
# The terminal shows its display, what the run hears and where it keeps its data, which is
# the data folder the user set, and none of the private bus's own lines.
#   make_run.sh CLIENT STAND_IN
set -uo pipefail
exe=$1 stand_in=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/tests/desktop/harness.sh"
work=$(mktemp -d)
sid= pulse=
log=$work/out
# The folder of the private PulseAudio that run-dev reported starting; nothing without one.
private_pulse() {
  sed -n 's/^run-dev: no sound server; a private one listens: play into it with PULSE_SERVER=unix:\(.*\)\/native .*/\1/p' \
    "$log" 2>/dev/null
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

# Its own session, so that whatever it starts can be found afterwards.
setsid bash -c 'echo $$ >"$0/sid"; exec "$@"' "$work" \
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR -u KW_BASE_URL \
  -u APPDATA -u LOCALAPPDATA XDG_DATA_HOME="$work/data" \
  PULSE_SERVER=unix:/nonexistent KW_TEST_HOOK_PAGE_SCRIPT="$here/probe-make-run.js" \
  "$root/scripts/run-dev" "$exe" "$stand_in" >"$log" 2>&1 &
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
wait_exit "$pid" 120
status=$?
if ((status == 124)); then
  fail "the run did not end"
elif ((status != 0)); then
  fail "exit status $status"
fi
for line in "run-dev: no display; starting Xvfb with openbox" \
  "run-dev: no session bus; starting a private one with an unlocked keyring (the sign-in ends with the run)" \
  "run-dev: the client's data folder (device identity, the page's settings) is $work/data/kestrowl-client; it is kept between runs" \
  '[ui] probe: login {"ok":true,"error":null}' "[ui] probe: listening" \
  "[exit] settle finished (timed_out=false)" "[stand-in] stopped"; do
  expect_line "$line"
done
grep -q '^\[stand-in\] listening on http://127.0.0.1:' "$log" || fail "no stand-in"
grep -q '^\[stand-in\] it recognises no speech: ' "$log" || fail "the stand-in does not say what it hears"
pulse=$(private_pulse)
[[ -n $pulse ]] || fail "no private PulseAudio"
grep -q "^run-dev:   the client hears only what is played there" "$log" || fail "make run does not say what the client hears"
# The data folder the user set holds the device identity, and nothing the user cannot act on
# reaches the terminal: neither the private bus nor an accessibility bus speaks.
[[ -s $work/data/kestrowl-client/device-id ]] || fail "no device identity in the data folder the user set"
if grep -E 'dbus-daemon|org\.a11y|SpiRegistry|at-spi' "$log" >&2; then fail "the private bus's lines reach the terminal"; fi

# Everything it started has ended: its session, and the sound server that left it.
for _ in $(seq 100); do
  [[ -z $(pgrep -s "$sid") ]] && { [[ -z $pulse ]] || ! pgrep -f "$pulse/daemon.pa" >/dev/null; } && break
  sleep 0.1
done
[[ -z $(pgrep -s "$sid") ]] || fail "left running: $(pgrep -a -s "$sid" | tr '\n' ';')"
[[ -n $pulse ]] && pgrep -f "$pulse/daemon.pa" >/dev/null && fail "the private PulseAudio is still running"
((failures)) && cat "$log" >&2
exit $((failures > 0))
