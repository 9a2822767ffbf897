#!/usr/bin/env bash
# The real program against the fake service, under the display of scripts/with-xvfb and the
# private D-Bus session of scripts/with-keyring: sign in by typing, read the toolbar, open
# the settings from the gear, read the panel, take screenshots, and quit from the toolbar.
set -uo pipefail
exe=$1
fake=$2
shots=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/harness.sh"
work=$(mktemp -d)
pid= fake_pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [[ -n $fake_pid ]] && kill "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export APPDATA=$work/data XDG_DATA_HOME=$work/data
unset LOCALAPPDATA KW_NO_CAPTURE_PROTECT
mkdir -p "$shots"
"$fake" >"$work/fake.url" 2>"$work/fake.log" &
fake_pid=$!
for _ in $(seq 100); do [[ -s $work/fake.url ]] && break; sleep 0.05; done
[[ -s $work/fake.url ]] || { echo "the fake service did not start" >&2; exit 1; }

log=$work/views.log
KW_BASE_URL=$(head -n1 "$work/fake.url") KW_TEST_HOOK_PAGE_SCRIPT=$here/probe-views.js "$exe" 2>"$log" &
pid=$!

click() { xdotool mousemove --window "$(window_id "$1")" $2 click 1; }
screenshot() { import -window "$(window_id "$1")" "$shots/$2.png" 2>/dev/null || fail "no screenshot $2"; }

expect_probe() {
  local got
  got=$(probe "$1") || { fail "no probe line \"$1\""; return; }
  [[ $got == "$2" ]] || fail "$1: \"$got\" (want \"$2\")"
}

email=$(probe "overlay: email at") || fail "no sign-in form"
password=$(probe "overlay: password at")
screenshot "Kestrowl" views-sign-in
click "Kestrowl" "$email"
xdotool type --delay 15 "  ann@example.com "
click "Kestrowl" "$password"
xdotool type --delay 15 "secret"
xdotool key Return

expect_probe "overlay: toolbar" \
  "pill__status pill__divider pill__answer pill__split pill__chat pill__divider pill__timer-btn pill__message pill__settings pill__quit"
expect_probe "overlay: status group" "meter dp pill__listen"
expect_probe "overlay: overlay size" "980x56"
gear=$(probe "overlay: gear at") || fail "no gear"
quit=$(probe "overlay: quit at")
sleep 0.5
screenshot "Kestrowl" views-toolbar
click "Kestrowl" "$gear"

expect_probe "settings: size" "980x560"
expect_probe "settings: groups" "Аккаунт | Язык | Профиль кандидата | Аудио | Стелс-режим | Внешний вид | Горячие клавиши"
expect_probe "settings: hotkeys" "13: Начать / остановить прослушивание | Ответить на вопрос | Решить по скриншоту | Добавить экран к задаче | Сменить режим задачи | Отменить ответ | Показать / скрыть оверлей | Прижать к краю | Центрировать оверлей | Прокрутка ответа | Пред. / след. ответ | Раскрыть выделенное | Настройки"
expect_probe "settings: directions" "Бэкенд, Системный дизайн, QA"
expect_probe "settings: account" "ann@example.com"
overlay=$(window_state "Kestrowl")
settings=$(window_state "Kestrowl — Settings")
[[ $overlay == "IsViewable 470 12 980x56" ]] || fail "overlay: $overlay (want IsViewable 470 12 980x56)"
# Under the overlay's 44 px toolbar, 8 px apart.
[[ $settings == "IsViewable 470 64 980x560" ]] || fail "settings: $settings (want IsViewable 470 64 980x560)"
sleep 0.5
screenshot "Kestrowl — Settings" views-settings

click "Kestrowl" "$quit"
wait_exit "$pid" 10
status=$?
if ((status == 124)); then
  fail "the program did not end after quit"
elif ((status != 0)); then
  fail "exit status $status after quit"
fi
pid=

page_errors <"$log" | grep -q . && fail "console errors in the page"
kill "$fake_pid" && wait "$fake_pid"
fake_pid=
grep -qx '\[fake\] POST /auth/login' "$work/fake.log" || fail "no sign-in reached the service"
if ((failures)); then
  echo "--- program" >&2
  cat "$log" >&2
  echo "--- fake service" >&2
  cat "$work/fake.log" >&2
fi
exit $((failures > 0))
