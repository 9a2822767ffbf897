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
begin_test
trap end_test EXIT
mkdir -p "$shots"
start_service "$fake"

log=$work/views.log
start_program "$here/probe-views.js"

screenshot() { import -window "$(window_id "$1")" "$shots/$2.png" 2>/dev/null || fail "no screenshot $2"; }

email=$(probe "overlay: email at") || fail "no sign-in form"
password=$(probe "overlay: password at")
screenshot "Kestrowl" views-sign-in
type_sign_in "$email" "$password" "  ann@example.com "

expect_probe "overlay: toolbar" \
  "pill__status pill__divider pill__answer pill__split pill__chat pill__divider pill__timer-btn pill__message pill__settings pill__quit"
expect_probe "overlay: status group" "meter dp pill__listen"
expect_probe "overlay: overlay size" "980x56"
gear=$(probe "overlay: gear at") || fail "no gear"
quit=$(probe "overlay: quit at")
sleep 0.5
screenshot "Kestrowl" views-toolbar
click_in "Kestrowl" "$gear"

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

click_in "Kestrowl" "$quit"
expect_exit 10 quit
pid=

page_errors <"$log" | grep -q . && fail "console errors in the page"
stop_service
grep -qx '\[fake\] POST /auth/login' "$stand_in_log" || fail "no sign-in reached the service"
finish
