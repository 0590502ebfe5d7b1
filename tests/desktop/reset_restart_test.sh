#!/usr/bin/env bash
# "Reset App Data" on the real application with its tray, under tests/desktop/rig.sh: the
# dashboard is brought up from the tray (a status-notifier host clicks "App Dashboard" over the
# session bus), its "Reset App Data" button is pressed and the confirmation answered "Reset
# Everything" with the keyboard (xdotool), as a user does. The application then restarts itself:
# the same process comes back as a first start (the settings are gone, so the onboarding window
# shows) with a new tray item and a whole menu; the user's data is gone (the two stores emptied,
# the recordings, the secure storage and the cache removed), and it still works: the new tray
# item shows the dashboard, and "Quit Wexlor" from it ends the application with status 0.
#
# Usage: reset_restart_test.sh APP WATCHER [SHOTS]
# SHOTS: a folder for screen pictures (the dialog, and the desktop after the restart).

set -uo pipefail

APP="${1:?usage: reset_restart_test.sh APP WATCHER [SHOTS]}"
WATCHER="${2:?usage: reset_restart_test.sh APP WATCHER [SHOTS]}"
SHOTS="${3:-}"
APP="$(readlink -f "$APP")"
IDENTIFIER="com.wexlor.desktop"
case_name="reset"
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
. "$(dirname "${BASH_SOURCE[0]}")/app_tray.sh"

require_rig

work="$RIG_ROOT/reset"
data="$XDG_DATA_HOME/$IDENTIFIER"
mkdir -p "$work" "$data"
shot() { [ -n "$SHOTS" ] && mkdir -p "$SHOTS" && import -window root "$SHOTS/$1.png" 2>/dev/null; }
printf '%s' '{"onboarding_completed":true,"recording_mode":"push_to_talk","check_updates_automatically":false}' \
  >"$data/settings"
# What else a user's data holds: a transcription, a recording, the secure storage, the cache.
cache="$XDG_CACHE_HOME/$IDENTIFIER"
mkdir -p "$data/recordings" "$cache"
printf '%s' '{"t-1":{"text":"kept until the reset"}}' >"$data/transcriptions"
printf 'ID3' >"$data/recordings/recording-1.mp3"
printf 'sealed' >"$data/secure.dat"
printf 'cached' >"$cache/entry"

app_pid=""
cleanup() {
  tray_stop_watcher
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT

tray_start_watcher "$WATCHER" "$work" || exit 1
(
  cd "$work" || exit 127
  ulimit -c unlimited
  exec "$APP"
) >"$work/app.out" 2>"$work/app.err" &
app_pid=$!

# Both images write their records to the standard output they share.
setups() { grep -cF "App setup START" "$work/app.out"; }
dump() {
  note "---- app stderr (tail)"; tail -n 30 "$work/app.err"
  note "---- app stdout (tail)"; tail -n 40 "$work/app.out"
}

if wait_for 60 tray_items_at_least 1 && wait_for 10 tray_read_other_than "" && wait_for 60 window_of "$app_pid" main >/dev/null; then
  first_service=$(tray_service)
  pass "the application runs with its tray and main window"
else
  fail "the application did not come up with its tray and main window"; dump; exit 1
fi

dashboard=""
for _ in 1 2 3 4 5 6; do
  tray_click "App Dashboard"
  if wait_for 10 window_of "$app_pid" dashboard >/dev/null; then dashboard=$(window_of "$app_pid" dashboard); break; fi
done
[ -n "$dashboard" ] && pass "\"App Dashboard\" in the tray shows the dashboard" ||
  { fail "the dashboard did not come up"; dump; exit 1; }

# "Reset App Data" is the page's last control: the dashboard has no focused control when it first
# shows, so Shift+Tab into the page reaches it. The confirmation is a dialog window of its own,
# titled "Reset App Data". The keys are pressed again only while no dialog has come up in a time
# far beyond its usual tenth of a second: once it is up, it takes every key the dashboard gets.
question() { xdotool search --all --pid "$app_pid" --name '^Reset App Data$' 2>/dev/null | head -n 1; }
asking() { [ -n "$(question)" ]; }
for _ in 1 2 3; do
  xdotool windowfocus "$dashboard" 2>/dev/null
  sleep 0.5
  xdotool key shift+Tab Return
  wait_for 15 asking && break
done
asked=$(question)
[ -n "$asked" ] && pass "\"Reset App Data\" asks for confirmation" || { fail "no confirmation dialog"; shot no-dialog; dump; exit 1; }
shot question
# The dialog's default is "Cancel" (a stray Enter resets nothing); Tab moves on to "Reset Everything".
xdotool windowactivate --sync "$asked" 2>/dev/null || timeout 10 xdotool windowfocus --sync "$asked" 2>/dev/null
sleep 0.3
xdotool key Tab space

# The restart: the same process (whatever started the application still has it) runs a fresh
# image with a new tray item, its setup on record, and the first start's window.
new_item=""
if wait_for 60 tray_items_at_least 2 && wait_for 10 tray_read_other_than "$first_service"; then
  new_item=yes
  pass "a new tray item registered after the reset"
else
  fail "no new tray item after the reset (items: $(tray_items))"; shot after-reset; dump
fi
if kill -0 "$app_pid" 2>/dev/null && wait_for 60 window_of "$app_pid" onboarding >/dev/null; then
  pass "the same process $app_pid runs on and shows the onboarding window"
else
  fail "no restarted application showing the onboarding window"
fi
shot after-restart
# A first start hides the workspace window and the dashboard.
[ -z "$(window_of "$app_pid" main)" ] && [ -z "$(window_of "$app_pid" dashboard)" ] &&
  pass "the restarted application shows neither its main window nor its dashboard" ||
  fail "the restarted application shows a window a first start hides"
[ "$(setups)" = 2 ] && pass "the setup ran once in each image" || fail "setup records: $(setups), not 2"
if grep -qE 'File exists|panicked|Failed to setup app|pure virtual' "$work/app.err" "$work/app.out"; then
  fail "a panic is on record: $(grep -hE 'File exists|panicked|Failed to setup app|pure virtual' "$work/app.err" "$work/app.out" | head -n 3)"
else
  pass "no panic on record"
fi
grep -q '"onboarding_completed" *: *true' "$data/settings" 2>/dev/null && fail "the settings survived the reset: $(cat "$data/settings")" ||
  pass "the settings were cleared"
# The transcriptions store is emptied, not deleted; the rest is removed (the cache folder itself
# comes back with the new image's web engine, so its old entry tells).
[ "$(tr -d ' \n' <"$data/transcriptions" 2>/dev/null)" = "{}" ] && pass "the transcriptions store was emptied" ||
  fail "the transcriptions store after the reset: '$(cat "$data/transcriptions" 2>/dev/null)'"
left=""
for gone in "$data/recordings" "$data/secure.dat" "$cache/entry"; do [ -e "$gone" ] && left="$left $gone"; done
[ -z "$left" ] && pass "the recordings, the secure storage and the cache were removed" || fail "left after the reset:$left"
# The report is the new item's only once one was read.
if [ -n "$new_item" ] && tray_menu_whole; then
  pass "the new tray item's menu is whole"
else
  fail "no new tray item with its whole menu: $(head -c 600 "$tray_report")"
fi

# The restarted image works: its own tray item shows its dashboard and ends it.
shown=""
for _ in 1 2 3; do
  tray_click "App Dashboard"
  if wait_for 15 window_of "$app_pid" dashboard >/dev/null; then shown=yes; break; fi
done
[ -n "$shown" ] && pass "\"App Dashboard\" in the new tray item shows the dashboard" ||
  fail "the restarted application did not show its dashboard from the tray"
tray_click "Quit Wexlor"
if wait_for 30 sh -c "! kill -0 $app_pid 2>/dev/null"; then
  wait "$app_pid"
  status=$?
  [ "$status" = 0 ] && pass "\"Quit Wexlor\" ends the restarted application with status 0" || fail "the restarted application ended with status $status"
  show_cores "$APP" "$work" >/dev/null
  app_pid=""
else
  fail "the restarted application did not end after \"Quit Wexlor\""
fi

end_checks dump
