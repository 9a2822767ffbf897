#!/usr/bin/env bash
# The whole road as a person walks it: the real program under the display of scripts/with-xvfb
# and the D-Bus session of scripts/with-keyring, with a private PulseAudio daemon and the
# stand-in service, which drops the relay every five seconds. Typed and pressed with xdotool:
# sign in, listen while speech plays into the speakers and the microphone, answer, queue a
# screen and solve, explain a passage, stop, sign out and quit. The checks read what the page
# shows (its probe), the program's and the stand-in's lines, never pixels; a screenshot of
# each step goes to SHOTS for people to look at.
#   road.sh CLIENT STAND_IN SHOTS INTERVIEW
set -uo pipefail
exe=$1 stand_in=$2 shots=$3 interview=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../desktop/harness.sh"
begin_test
speakers= mic=
cleanup() {
  # Ctrl+C and the terminal's hang-up reach this script too: the clean-up runs to its end.
  trap '' HUP INT TERM
  local p
  for p in $speakers $mic; do kill "$p" 2>/dev/null; done
  end_test
}
trap cleanup EXIT
mkdir -p "$shots"
rm -f "$shots"/*.png
log=$shots/client.log stand_in_log=$shots/stand-in.log

# --- the latest value of a probe line, once there is one.
latest() {
  probe "$1" 1 "${2:-60}" >/dev/null || return 1
  local prefix="[ui] probe: $1 "
  grep -F -- "$prefix" "$log" | tail -n1 | sed "s/^.\{${#prefix}\}//"
}
# Waits until a probe line "<what> <value>" matches the extended regex $2.
await() {
  local limit=${3:-60}
  for _ in $(seq $((limit * 10))); do
    grep -qE -- "^\[ui\] probe: $1 $2" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "no \"$1\" matching \"$2\" within $limit s${4:+ ($4)}"
  return 1
}
# Waits until the stand-in's lines hold one matching $1.
await_stand_in() {
  for _ in $(seq $((${2:-60} * 10))); do
    grep -qE -- "$1" "$stand_in_log" && return 0
    sleep 0.1
  done
  fail "the stand-in wrote no line matching \"$1\""
  return 1
}
step=0
screenshot() {
  step=$((step + 1))
  import -window root "$shots/$(printf %02d "$step")-$1.png" 2>/dev/null || fail "no screenshot $1"
}
# Clicks at "x y" inside the window titled $1, $3 times (default once).
click() {
  # shellcheck disable=SC2086
  xdotool mousemove --window "$(window_id "$1")" $2 click --repeat "${3:-1}" --delay 80 1
}

# --- set-up: sound, the stand-in, the program
start_pulseaudio
start_service "$stand_in" --port 0 --pace-ms 10 --token-lifetime 60 --drop-relay-every 5
read -r email password < <(stand_in_account)
espeak-ng -w "$work/interview.wav" -f "$interview" || fail "espeak-ng"
espeak-ng -w "$work/me.wav" "Thank you, happy to be here." || fail "espeak-ng"

start_program "$here/probe-road.js"

# --- sign in by typing
fields=$(probe "overlay: sign-in at") || { fail "no sign-in form"; finish; }
read -r ex ey px py _ cx cy <<<"$fields"
screenshot sign-in
click Kestrowl "$ex $ey"
xdotool type --delay 20 "$email"
click Kestrowl "$px $py"
xdotool type --delay 20 "$password"
xdotool key Return
must await "overlay: view" toolbar 60 "the sign-in form did not leave"
sleep 0.5
screenshot toolbar

# --- listen while the interviewer speaks and the microphone answers
xdotool key ctrl+alt+l
must await "overlay: listening" on 30
must await_stand_in '^\[stand-in\] relay: connection 1 open' 30
expected=$(paste -sd' ' "$interview")
# The microphone's pipe takes what it is given at once: one short answer, written once.
sox -q "$work/me.wav" -r 44100 -c 1 -b 16 -e signed -t raw "$work/pulse/mic.fifo" &
mic=$!
heard=
for _ in $(seq 1200); do  # two minutes at most
  if [[ -z $speakers ]] || ! kill -0 "$speakers" 2>/dev/null; then
    paplay --latency-msec=100 "$work/interview.wav" &
    speakers=$!
  fi
  heard=$(grep -F "[ui] probe: overlay: final " "$log" | tail -n1 | sed 's/^\[ui\] probe: overlay: final //')
  [[ $heard == "$expected" ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
screenshot transcript
kill $speakers $mic 2>/dev/null
wait $speakers $mic 2>/dev/null
speakers= mic=
[[ -n $heard ]] || fail "no transcript line appeared"
[[ $heard == "$expected" ]] || fail "the transcript is \"$heard\", want every scripted line once, in order: \"$expected\""

# --- an answer with its code and diagram
xdotool key ctrl+alt+2
must await "answer: answer" 'headings=.*' 60 "no answer"
answer=$(latest "answer: answer")
missing=()
for want in "headings=1 " "items=3 " "code=1 " "diagrams=1/1 " 'heard="Thanks for joining us today'; do
  [[ $answer == *"$want"* ]] || missing+=("$want")
done
[[ $answer =~ highlighted=[1-9] ]] || missing+=("highlighted code")
if ((${#missing[@]})); then
  shown=$(grep -F "[ui] probe: answer: error " "$log" | tail -n1 | sed 's/^\[ui\] probe: answer: //')
  fail "the answer shows $answer; missing: ${missing[*]}${shown:+; $shown}"
fi
sleep 0.3
screenshot answer
xdotool key ctrl+alt+shift+Next ctrl+alt+shift+Next ctrl+alt+shift+Next  # down to the diagram
sleep 1
screenshot answer-diagram

# --- a queued screen and a solve
xdotool key ctrl+alt+3
must await "overlay: shots" 1 30 "no screen was queued"
screenshot queued
xdotool key ctrl+alt+s
must await "answer: answer" '.*(screens|One screen) received' 60 "the solve did not answer"
await_stand_in '^\[stand-in\] solving [12] screens?: [0-9]+×[0-9]+' 10
must await "overlay: shots" 0 30 "the queue was not emptied by the solve"
sleep 0.3
screenshot solve

# --- a passage selected by a double click and explained
word=$(latest "answer: word display at") || fail "no word to select"
click "Kestrowl — Answer" "$word" 2
must await "answer: selected" display 10 "the double click selected nothing"
xdotool key ctrl+alt+e
must await "answer: explanation" '"[^"]*display" \*?\*?display' 60 "no explanation"
sleep 0.3
screenshot explain

# --- stop, sign out, quit
# Stopped once the next connection has carried its first audio: a connection the stop ends
# has carried some too, and the next drop is seconds away.
opened=$(grep -cE '^\[stand-in\] relay: connection [0-9]+ open$' "$stand_in_log")
must await_stand_in "^\[stand-in\] relay: connection $((opened + 1)) open$" 30
must await_stand_in "^\[stand-in\] relay: connection $((opened + 1)): input level" 30
xdotool key ctrl+alt+l
must await "overlay: listening" off 30
await_stand_in '^\[stand-in\] session .* stopped$' 30
click Kestrowl "$(latest "overlay: gear at")"
must await "settings: sign-out at" '[0-9]+ [0-9]+' 30 "the settings did not open"
click "Kestrowl — Settings" "$(latest "settings: sign-out at")"
must await "overlay: view" login 30 "signing out did not show the sign-in form"
await_stand_in '^\[stand-in\] signed out$' 30
sleep 0.5
screenshot signed-out
read -r _ _ _ _ _ cx cy <<<"$(probe "overlay: sign-in at" 2)"
click Kestrowl "$cx $cy"
expect_exit 30 quit
if (($? != 124)); then
  expect_line "[exit] quit_app invoked"
  expect_line "[exit] ExitRequested (code=Some(0)) — settling session"
  expect_line "[exit] settle finished (timed_out=false)"
fi

# --- nothing left of the program, nothing wrong in a request, audio on every connection
for _ in $(seq 100); do [[ -z $(pgrep -g "$pid") ]] && break; sleep 0.1; done
[[ -z $(pgrep -g "$pid") ]] || fail "left running: $(pgrep -a -g "$pid" | tr '\n' ';')"
pid=
page_errors <"$log" | grep -q . && fail "console errors in the page"
stop_service
grep '^\[stand-in\] wrong' "$stand_in_log" | while read -r line; do echo "FAIL: $line" >&2; done
grep -q '^\[stand-in\] wrong' "$stand_in_log" && fail "the stand-in found faults in requests"
connections=$(grep -cE '^\[stand-in\] relay: connection [0-9]+ closed' "$stand_in_log")
((connections >= 3)) || fail "$connections relay connections, want the drops to have made at least 3"
grep -E '^\[stand-in\] relay: connection [0-9]+ closed' "$stand_in_log" | grep -E ' 0 audio messages' &&
  fail "a relay connection carried no audio"
finish
