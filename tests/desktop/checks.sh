# Reporting and polling shared by the desktop test scripts. Sourced, not run:
#   . "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
#
#   note TEXT...                  one line on standard output
#   require_rig                   ends the script (status 2) with "run this inside
#                                 tests/desktop/rig.sh" unless it runs inside the rig (RIG_ROOT
#                                 and DISPLAY set)
#   end_checks [COMMAND...]       ends the script: "all checks passed" and status 0, or
#                                 "<n> check(s) failed", then COMMAND (what to show of the
#                                 failures), and status 1
#   pass TEXT... / fail TEXT...   an "ok   " or "FAIL " line, led by "[$case_name] " when the
#                                 script sets case_name; fail also counts into $failures
#   wait_for SECONDS COMMAND...   runs COMMAND every 0.1 s until it succeeds (status 0) or the
#                                 time is up (status 1). Its words are expanded once, before it
#                                 starts: a condition on a $(...) goes into a function, as in
#                                 `up() { [ -n "$(find_it)" ]; }; wait_for 5 up`
#   word_error_rate SAID HEARD    the word error rate of HEARD against SAID (case and punctuation
#                                 aside), as "0.125"
#   within_rate RATE MAX          status 0 when RATE is at most MAX
#   find_window TITLE ROLE [PID]  the X window id of the application's window (process PID, by
#                                 default $app_pid) with this title (a pattern) and WM_WINDOW_ROLE
#                                 (the window's label); status 1 when there is none
#   window_field ID FIELD         one field of xwininfo ("Width", "Map State", ...)
#   is_mapped ID                  status 0 when the window is shown
#   stop_app PID PROGRAM CORE_DIR ends an application started in the background (SIGTERM, then
#                                 SIGKILL after 15 s). Anything but a clean end counts as a
#                                 failure: one on its own before (a crash), a signal, a refusal
#                                 to end. A core file it left in CORE_DIR (start it there with
#                                 `ulimit -c unlimited`) is shown as backtraces when gdb is at
#                                 hand, and then removed.

failures=0

note() { printf '%s\n' "$*"; }
fail() {
  note "FAIL ${case_name+[$case_name] }$*"
  failures=$((failures + 1))
}
pass() { note "ok   ${case_name+[$case_name] }$*"; }

require_rig() {
  if [ -z "${RIG_ROOT:-}" ] || [ -z "${DISPLAY:-}" ]; then
    note "run this inside tests/desktop/rig.sh"
    exit 2
  fi
}

end_checks() {
  if [ "$failures" -eq 0 ]; then
    note "all checks passed"
    exit 0
  fi
  note "$failures check(s) failed"
  [ "$#" -eq 0 ] || "$@"
  exit 1
}

wait_for() {
  local seconds="$1"
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# The threads' backtraces of every core file in a folder (the kernel writes "core" or "core.PID"
# into the crashed process's working folder when the core pattern is a plain name).
show_cores() {
  local program="$1" dir="$2" core found=0
  for core in "$dir"/core "$dir"/core.[0-9]*; do
    [ -f "$core" ] || continue
    found=1
    if command -v gdb >/dev/null; then
      note "--- backtrace ($core)"
      gdb -batch -nx -ex "bt 40" -ex "thread apply all bt 12" "$program" "$core" 2>&1 |
        grep -E '^(#|Thread |Program terminated)' | head -n 400
    else
      note "--- $core left (no gdb to read it)"
    fi
    rm -f "$core"
  done
  [ "$found" = 1 ] || note "--- no core file in $dir (core pattern: $(cat /proc/sys/kernel/core_pattern 2>/dev/null))"
}

stop_app() {
  local pid="$1" program="$2" core_dir="$3" status=0 ended_before=0
  kill -0 "$pid" 2>/dev/null || ended_before=1
  if [ "$ended_before" = 0 ]; then
    kill -TERM "$pid" 2>/dev/null
    if ! wait_for 15 sh -c "! kill -0 $pid 2>/dev/null"; then
      fail "the application did not end within 15 s of SIGTERM"
      kill -KILL "$pid" 2>/dev/null
    fi
  fi
  # The shell's own "Aborted (core dumped)" line goes to the test's output too.
  wait "$pid" || status=$?
  if [ "$ended_before" = 1 ] || [ "$status" != 0 ]; then
    local how="with status $status"
    [ "$status" -gt 128 ] && how="by signal $(kill -l $((status - 128)) 2>/dev/null || echo $((status - 128)))"
    if [ "$ended_before" = 1 ]; then fail "the application ended on its own $how"; else fail "the application ended $how"; fi
    show_cores "$program" "$core_dir"
  fi
}

word_error_rate() {
  python3 - "$1" "$2" <<'EOF'
import re, sys
said, heard = (re.findall(r"[a-z0-9']+", t.lower()) for t in sys.argv[1:3])
row = list(range(len(heard) + 1))
for i, s in enumerate(said, 1):
    diag, row[0] = row[0], i
    for j, h in enumerate(heard, 1):
        diag, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, diag + (s != h))
print(f"{row[-1] / max(len(said), 1):.3f}")
EOF
}
within_rate() { python3 -c "import sys; sys.exit(0 if float('$1') <= float('$2') else 1)"; }

find_window() {
  local title="$1" role="$2" pid="${3:-$app_pid}" id
  for id in $(xdotool search --pid "$pid" --name "^${title}\$" 2>/dev/null); do
    if xprop -id "$id" WM_WINDOW_ROLE 2>/dev/null | grep -qx "WM_WINDOW_ROLE(STRING) = \"$role\""; then
      printf '%s\n' "$id"
      return 0
    fi
  done
  return 1
}
window_field() { xwininfo -id "$1" 2>/dev/null | sed -n "s/^ *$2: *//p"; }
is_mapped() { [ "$(window_field "$1" "Map State")" = "IsViewable" ]; }
