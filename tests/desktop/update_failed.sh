#!/usr/bin/env bash
# An update whose installation fails, through the real page and the real updater: the
# program runs from a folder that is mounted read-only in a mount namespace of its own (a
# read-only mount holds for root too). Signed in against the fake service, the banner offers
# the downloaded update; Restart fails, the banner shows why and offers Restart again, which
# tries the same update again; the program's file stays as it was.
set -uo pipefail
exe=$1
fake=$2
shots=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/harness.sh"
begin_test
trap end_test EXIT
mkdir -p "$shots" "$work/program"
program=$work/program/kestrowl
cp "$exe" "$program"

# Runs "$@" with the program's folder read-only; fails when the folder cannot be made so.
read_only_mount='mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" "$0" && ! touch "$0/.w" 2>/dev/null && exec "$@"'
if ! unshare --mount --propagation private sh -c "$read_only_mount" "$work/program" true 2>/dev/null; then
  echo "SKIP: this machine cannot mount a folder read-only (no mount namespace for this user)"
  exit 77
fi

start_service "$fake"

log=$work/update.log
start_program "$here/probe-update.js" -- unshare --mount --propagation private sh -c "$read_only_mount" "$work/program" "$program"

click() { click_in Kestrowl "$1"; }
# The value of the last page probe line "<what> <value>".
latest() { grep -F -- "[ui] probe: $1 " "$log" | tail -n1 | sed "s/^\[ui\] probe: $1 //"; }
# Waits (up to 60 s) until the banner last reported is "$1".
banner_shows() {
  for _ in $(seq 600); do
    [[ $(latest "update banner") == "$1" ]] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "the banner shows \"$(latest "update banner")\" (want \"$1\")"
}

email=$(probe "email at") || fail "no sign-in form"
password=$(probe "password at")
type_sign_in "$email" "$password"

refusal="cannot create the new program beside the old one: Read-only file system"
offered="Доступно обновление | Версия 1.6.0 скачана и готова к установке | Перезапустить ×"
failed="Не удалось обновить | $refusal | Перезапустить ×"
banner_shows "$offered"
click "$(latest "restart at")"
wait_for_line '^\[update\] install failed: ' || fail "no install"
banner_shows "$failed"
import -window "$(window_id "Kestrowl")" "$shots/update-failed.png" 2>/dev/null || fail "no screenshot"
# Restart again: the update that the failed install kept is tried again.
click "$(latest "restart at")"
wait_for_line '^\[update\] install failed: ' 2 || fail "no second install"
banner_shows "$failed"
expect_line "[update] 1.6.0 downloaded, waiting for the user"
(($(count "[update] installing 1.6.0 and relaunching") == 2)) || fail "not installed twice"
(($(count "[update] install failed: $refusal") == 2)) || fail "not refused twice"
(($(count "[update] 1.6.0 available, downloading in background…") == 1)) || fail "downloaded more than once"
cmp -s "$exe" "$program" || fail "the program's file changed"
[[ $(ls -A "$work/program") == kestrowl ]] || fail "the folder holds more: $(ls -A "$work/program")"
# Closed, the banner stays away.
click "$(latest "close at")"
banner_shows "none"

click "$(latest "quit at")"
expect_exit 10 quit
pid=
page_errors <"$log" | grep -q . && fail "console errors in the page"
finish
