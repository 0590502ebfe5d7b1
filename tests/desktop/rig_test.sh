#!/usr/bin/env bash
# The rig ends every process it started and removes its folder: after a command that ends at
# once, after one that fails, and when the rig itself is stopped (SIGTERM) or killed (SIGKILL,
# as a timeout does). Each command leaves a process that escaped its process group (setsid), as
# a daemon or a bus-activated service does, and runs with the keyring, the service that once
# outlived its session bus.
#
# Usage: rig_test.sh PATH/TO/rig.sh

set -uo pipefail

RIG="${1:?usage: rig_test.sh PATH/TO/rig.sh}"
WAIT_S=20
work="$(mktemp -d "${TMPDIR:-/tmp}/rig-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
case_name=""

# The ids of processes whose environment carries this rig's folder.
marked() {
  local marker="RIG_ROOT=$1" file pid
  for file in /proc/[0-9]*/environ; do
    pid="${file#/proc/}"
    pid="${pid%/environ}"
    if grep -qzxF -- "$marker" "$file" 2>/dev/null; then printf '%s ' "$pid"; fi
  done
}

wait_until_clean() {
  local root="$1" deadline=$((SECONDS + WAIT_S))
  while [ -n "$(marked "$root")" ] || [ -e "$root" ]; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# After the rig has ended: nothing of it runs and its folder is gone. What a failing case left
# is ended here by id, so one failure does not leak into the next case.
check_clean() {
  local root="$1" left
  if [ -z "$root" ]; then
    fail "the command never reported its folder"
    return
  fi
  if wait_until_clean "$root"; then
    pass "no process of the rig is left and its folder is gone"
    return
  fi
  left="$(marked "$root")"
  if [ -n "$left" ]; then
    fail "left running: $(for p in $left; do tr '\0' ' ' </proc/"$p"/cmdline 2>/dev/null; printf '; '; done)"
    # shellcheck disable=SC2086
    kill -KILL $left 2>/dev/null
  fi
  if [ -e "$root" ]; then
    fail "left its folder $root"
    rm -rf "$root"
  fi
}

# The command: reports the folder, leaves an escaped process, then does what the case asks.
command_text() {
  printf 'echo "$RIG_ROOT" >%q; setsid sleep 300 </dev/null >/dev/null 2>&1 & %s' "$1" "$2"
}

run_to_end() {
  case_name="$1"
  local want_status="$2" then="$3" report="$work/$1.root" status=0
  RIG_KEYRING=1 bash "$RIG" bash -c "$(command_text "$report" "$then")" >/dev/null 2>&1 || status=$?
  if [ "$status" -eq "$want_status" ]; then pass "the rig answers status $status"; else fail "status $status, want $want_status"; fi
  check_clean "$(cat "$report" 2>/dev/null)"
}

run_and_stop() {
  case_name="$1"
  local signal="$2" report="$work/$1.root" rig_pid deadline
  RIG_KEYRING=1 bash "$RIG" bash -c "$(command_text "$report" "sleep 300")" >/dev/null 2>&1 &
  rig_pid=$!
  deadline=$((SECONDS + WAIT_S))
  until [ -s "$report" ] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.1; done
  kill "-$signal" "$rig_pid" 2>/dev/null
  wait "$rig_pid" 2>/dev/null
  check_clean "$(cat "$report" 2>/dev/null)"
}

run_to_end quick 0 "true"
run_to_end failing 3 "exit 3"
run_and_stop stopped TERM
run_and_stop killed KILL

end_checks
