#!/usr/bin/env bash
# The real application keeps one instance where its runtime folder is awkward, under
# tests/desktop/rig.sh:
#   - a session runtime folder (XDG_RUNTIME_DIR) so deep that a socket in it would not fit an
#     address: its socket lies in the private stand-in folder instead, and a second launch is
#     handed over to it;
#   - that folder removed while it runs, as a cleaner of temporary files does: it claims the
#     folder again, and the next launch is still handed over; the same for a session runtime
#     folder of usual length.
#
# The stand-in /tmp/wexlor-runtime-<uid> is a private folder of this test's own, mounted over
# that name in a mount namespace of this test (so the machine's one, if in use, is never
# touched). Needs root (as the rig runs here); skipped otherwise.
#
# Usage: instance_claim_test.sh APP

set -uo pipefail

APP="${1:?usage: instance_claim_test.sh APP}"
APP="$(readlink -f "$APP")"
IDENTIFIER="com.wexlor.desktop"
case_name="instance-claim"
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

require_rig
if [ "$(id -u)" != 0 ] || ! unshare --mount true 2>/dev/null; then
  note "skipped: a stand-in folder of the test's own needs root and a mount namespace"
  exit 0
fi
if [ "${INSTANCE_CLAIM_OWN_MOUNTS:-0}" != 1 ]; then
  export INSTANCE_CLAIM_OWN_MOUNTS=1
  exec unshare --mount --propagation private -- "$0" "$@"
fi

uid=$(id -u)
usual="/tmp/wexlor-runtime-$uid"
work="$RIG_ROOT/instance-claim"
own="$work/stand-in"
mkdir -p "$work" "$own"
chmod 0700 "$own"
made_usual=0
if [ ! -e "$usual" ] && [ ! -L "$usual" ]; then mkdir -m 0700 "$usual" && made_usual=1; fi
mount --bind "$own" "$usual" || { fail "cannot mount the test's folder over $usual"; exit 1; }

# 90 characters: with the identifier and the socket's name the path passes the 108 bytes of an
# address.
deep="$work/r"
deep="$deep$(printf '%*s' $((90 - ${#deep})) '' | tr ' ' x)"
short="$work/run"
mkdir -p "$deep" "$short"
chmod 0700 "$deep" "$short"

app_pid=""
second_pid=""
cleanup() {
  [ -n "$second_pid" ] && kill -KILL "$second_pid" 2>/dev/null
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
  wait 2>/dev/null
  umount "$usual" 2>/dev/null
  [ "$made_usual" = 1 ] && rmdir "$usual" 2>/dev/null
}
trap cleanup EXIT

mkdir -p "$XDG_DATA_HOME/$IDENTIFIER"
printf '%s' '{"onboarding_completed":true,"check_updates_automatically":false}' >"$XDG_DATA_HOME/$IDENTIFIER/settings"
runtime_for_app=""
start_app() {
  cd "$work" || exit 127
  export XDG_RUNTIME_DIR="$runtime_for_app"
  exec "$APP"
}
dump() {
  note "---- app stderr (tail)"; tail -n 30 "$work/app.err"
  note "---- app stdout (tail)"; tail -n 40 "$work/app.out"
}

# The listening socket of this process, from the kernel's table.
listening_socket() { ss -xlpn 2>/dev/null | awk -v pid="pid=$app_pid," 'index($0, pid) { print $5 }' | grep '^/' | head -n 1; }
listening_at() { [ "$(listening_socket)" = "$1" ] && [ -S "$1" ]; }

# A second launch in the same environment is handed over and ends with status 0.
second_launch_handed_over() {
  local what="$1" status
  start_app >"$work/second.out" 2>"$work/second.err" &
  second_pid=$!
  if wait_for 30 sh -c "! kill -0 $second_pid 2>/dev/null"; then
    wait "$second_pid"
    status=$?
    second_pid=""
    [ "$status" = 0 ] && pass "$what: a second launch is handed over and ends with status 0" ||
      fail "$what: the second launch ended with status $status"
  else
    fail "$what: a second launch runs as a second application"
    kill -KILL "$second_pid" 2>/dev/null
    wait "$second_pid" 2>/dev/null
    second_pid=""
  fi
  kill -0 "$app_pid" 2>/dev/null && pass "$what: the first application runs on" || fail "$what: the first application ended"
}

# One run: start in RUNTIME, expect the socket at SOCKET, hand a launch over, remove FOLDER as a
# cleaner would, expect the socket back and hand a launch over again.
run_case() {
  local what="$1" socket="$3" folder="$4"
  runtime_for_app="$2"
  start_app >"$work/app.out" 2>"$work/app.err" &
  app_pid=$!
  if wait_for 60 listening_at "$socket"; then
    pass "$what: the single-instance socket is at $socket"
  else
    fail "$what: no socket at $socket (listening at \"$(listening_socket)\"; the application $(kill -0 "$app_pid" 2>/dev/null && echo runs || echo ended))"
    dump
  fi
  second_launch_handed_over "$what"

  rm -rf "$folder"
  if wait_for 30 listening_at "$socket"; then
    pass "$what: after $folder was removed, the socket is there again"
  else
    fail "$what: after $folder was removed, no socket came back (listening at \"$(listening_socket)\")"
    dump
  fi
  second_launch_handed_over "$what, after the removal"
  grep -qF "claiming the folder again" "$work/app.out" ||
    fail "$what: the removal is not on record"

  stop_app "$app_pid" "$APP" "$work"
  app_pid=""
  [ -e "$socket" ] && fail "$what: the socket $socket is left after the end"
  if grep -qE 'panicked|Failed to setup app' "$work/app.err" "$work/app.out"; then
    fail "$what: a panic is on record: $(grep -hE 'panicked|Failed to setup app' "$work/app.err" "$work/app.out" | head -n 3)"
  fi
}

run_case "deep runtime folder" "$deep" "$usual/$IDENTIFIER/instance.sock" "$usual/$IDENTIFIER"
[ ! -e "$deep/$IDENTIFIER" ] || fail "the deep runtime folder was used: $(ls -A "$deep/$IDENTIFIER")"
run_case "usual runtime folder" "$short" "$short/$IDENTIFIER/instance.sock" "$short/$IDENTIFIER"

end_checks dump
