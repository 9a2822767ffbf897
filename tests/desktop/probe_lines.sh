# Helpers of the desktop tests whose page probe reports lines "[ui] probe: <what> <value>"
# whenever a value changes (probe-lines.js), sourced after harness.sh: the values in $log
# while the program $pid runs, screenshots of the whole screen numbered in order in $shots,
# and the presses that another program's window logged in $work/under.log.

# The latest value of the probe line "<what> <value>".
latest() {
  local line
  line=$(grep -F -- "[ui] probe: $1 " "$log" | tail -n1)
  echo "${line#"[ui] probe: $1 "}"
}
# Waits up to $3 seconds (default 20) until the latest "<what>" is $2.
await() {
  for _ in $(seq $((${3:-20} * 10))); do
    [[ $(latest "$1") == "$2" ]] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "$1: \"$(latest "$1")\", want \"$2\"${4:+ ($4)}"
  return 1
}
# Where the control named $1 lies on the screen, once the probe has seen it stay there for
# half a second and reported nothing newer for as long again.
settled_place() {
  local at reports
  for _ in $(seq 40); do
    at=$(latest "$1 at") reports=$(grep -cF -- "[ui] probe: $1 at " "$log")
    if [[ -n $at && $at != none ]]; then
      sleep 0.6
      [[ $(grep -cF -- "[ui] probe: $1 at " "$log") == "$reports" ]] && { echo "$at"; return 0; }
    else
      sleep 0.2
    fi
  done
  fail "\"$1\" did not settle on the screen"
  return 1
}
step=0
screenshot() {
  step=$((step + 1))
  import -window root "$shots/$(printf %02d "$step")-$1.png" 2>/dev/null || fail "no screenshot $1"
}
presses_under() { grep -c ButtonPress "$work/under.log"; }
