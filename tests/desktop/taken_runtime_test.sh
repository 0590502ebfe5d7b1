#!/usr/bin/env bash
# The real application without a session runtime folder (XDG_RUNTIME_DIR unset) while another
# local user holds the folder name it would use in /tmp, under tests/desktop/rig.sh: it starts
# with its tray and its main window, its single-instance socket lies in a private folder of the
# user's own, a second launch finds it and is handed over, and the other user's folder is left as
# it was.
#
# The other user's folder is set up in a mount namespace of this test's own (so the machine's
# /tmp/wexlor-runtime-<uid>, if one is in use, is never touched): a folder owned by `nobody`,
# mode 0700, is mounted over that name. Needs root (as the rig runs here); skipped otherwise.
#
# Usage: taken_runtime_test.sh APP WATCHER

set -uo pipefail

APP="${1:?usage: taken_runtime_test.sh APP WATCHER}"
WATCHER="${2:?usage: taken_runtime_test.sh APP WATCHER}"
APP="$(readlink -f "$APP")"
IDENTIFIER="com.wexlor.desktop"
case_name="taken-runtime"
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
. "$(dirname "${BASH_SOURCE[0]}")/app_tray.sh"

require_rig
if [ "$(id -u)" != 0 ] || ! id nobody >/dev/null 2>&1 || ! unshare --mount true 2>/dev/null; then
  note "skipped: another user's folder needs root, the user nobody and a mount namespace"
  exit 0
fi
if [ "${TAKEN_RUNTIME_OWN_MOUNTS:-0}" != 1 ]; then
  export TAKEN_RUNTIME_OWN_MOUNTS=1
  exec unshare --mount --propagation private -- "$0" "$@"
fi

uid=$(id -u)
usual="/tmp/wexlor-runtime-$uid"
work="$RIG_ROOT/taken-runtime"
taken="$work/other-users-folder"
mkdir -p "$work" "$taken"
chown nobody:nogroup "$taken"
chmod 0700 "$taken"
# The name needs something to mount over; made here only if nobody has it (and removed at the end).
made_usual=0
if [ ! -e "$usual" ] && [ ! -L "$usual" ]; then mkdir -m 0700 "$usual" && made_usual=1; fi
mount --bind "$taken" "$usual" || { fail "cannot mount the other user's folder over $usual"; exit 1; }
[ "$(stat -c '%U %a' "$usual")" = "nobody 700" ] || { fail "$usual is not the other user's: $(stat -c '%U %a' "$usual")"; exit 1; }

app_pid=""
second_pid=""
socket_folder=""
cleanup() {
  tray_stop_watcher
  [ -n "$second_pid" ] && kill -KILL "$second_pid" 2>/dev/null
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
  wait 2>/dev/null
  umount "$usual" 2>/dev/null
  [ "$made_usual" = 1 ] && rmdir "$usual" 2>/dev/null
}
trap cleanup EXIT

tray_start_watcher "$WATCHER" "$work" || exit 1
mkdir -p "$XDG_DATA_HOME/$IDENTIFIER"
printf '%s' '{"onboarding_completed":true,"check_updates_automatically":false}' >"$XDG_DATA_HOME/$IDENTIFIER/settings"
# Run in the background, so the application is that job's process.
start_app() {
  cd "$work" || exit 127
  unset XDG_RUNTIME_DIR
  exec "$APP"
}
start_app >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
dump() {
  note "---- app stderr (tail)"; tail -n 30 "$work/app.err"
  note "---- app stdout (tail)"; tail -n 40 "$work/app.out"
}

if wait_for 60 tray_items_at_least 1 && wait_for 10 tray_read_other_than "" && tray_menu_whole; then
  pass "the tray item registered with its whole menu"
else
  fail "no tray item with its menu (the application $(kill -0 "$app_pid" 2>/dev/null && echo runs || echo ended))"; dump; exit 1
fi
wait_for 60 window_of "$app_pid" main >/dev/null && pass "the main window shows" || fail "the main window did not show"

# The listening socket of this process, from the kernel's table.
listening_socket() { ss -xlpn 2>/dev/null | awk -v pid="pid=$app_pid," 'index($0, pid) { print $5 }' | grep '^/' | head -n 1; }
listening() { [ -n "$(listening_socket)" ]; }
wait_for 20 listening
socket=$(listening_socket)
if [ -n "$socket" ]; then
  socket_folder=$(dirname "$socket")
  base=$(dirname "$socket_folder")
  case "$socket" in
    "$usual"/*) fail "the socket $socket lies in the other user's folder" ;;
    *)
      if [ "$(stat -c '%u %a' "$base")" = "$uid 700" ] && [ "$(stat -c '%u %a' "$socket_folder")" = "$uid 700" ]; then
        pass "the single-instance socket lies in a private folder of the user's own ($socket)"
      else
        fail "the socket's folders are not private: $(stat -c '%n %U %a' "$base" "$socket_folder")"
      fi
      ;;
  esac
else
  fail "the application listens on no socket"
fi

# A second launch, in the same environment, is handed over to the running one and ends.
start_app >"$work/second.out" 2>"$work/second.err" &
second_pid=$!
if wait_for 30 sh -c "! kill -0 $second_pid 2>/dev/null"; then
  wait "$second_pid"
  status=$?
  [ "$status" = 0 ] && pass "a second launch is handed over and ends with status 0" || fail "the second launch ended with status $status"
  second_pid=""
else
  fail "a second launch runs as a second application"
  kill -KILL "$second_pid" 2>/dev/null
  wait "$second_pid" 2>/dev/null
  second_pid=""
fi
kill -0 "$app_pid" 2>/dev/null && pass "the first application runs on" || fail "the first application ended"

[ "$(stat -c '%U %a' "$usual")" = "nobody 700" ] && [ -z "$(ls -A "$usual")" ] &&
  pass "the other user's folder is left as it was" || fail "the other user's folder changed: $(ls -la "$usual")"
if grep -qE 'panicked|Failed to setup app' "$work/app.err" "$work/app.out"; then fail "a panic is on record: $(grep -hE 'panicked|Failed to setup app' "$work/app.err" "$work/app.out" | head -n 3)"; fi

tray_click "Quit Wexlor"
if wait_for 30 sh -c "! kill -0 $app_pid 2>/dev/null"; then
  wait "$app_pid"
  status=$?
  [ "$status" = 0 ] && pass "\"Quit Wexlor\" ends it with status 0" || fail "it ended with status $status"
  app_pid=""
else
  fail "it did not end after \"Quit Wexlor\""
fi
[ -n "$socket" ] && [ -e "$socket" ] && fail "the socket $socket is left after the end"

end_checks dump
