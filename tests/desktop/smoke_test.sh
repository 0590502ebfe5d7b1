#!/usr/bin/env bash
# Start-up of the real application on the desktop backend. Runs inside rig.sh.
#
# Usage: smoke_test.sh PATH/TO/wexlor-app
#
# Two start-ups, each with a fresh home folder:
#   first launch         onboarding not completed: the setup step shows "onboarding" (centred),
#                        "dashboard" stays hidden;
#   onboarding completed the settings store says so: both configured windows stay hidden.
# In both, the configured windows exist at 900 x 700, the day log holds the start-up records,
# and SIGTERM ends the process with status 0, leaving nothing of its own in the runtime folder.
# The second start removes the tray icon an ended process left there and keeps a running one's.
# A start without a display fails cleanly.
#
# The setup step runs before the event loop first flushes to the X server, so a window that
# setup shows is never observable unmapped from outside; the second start-up is the one that
# shows both windows as created: hidden.

set -uo pipefail

APP="${1:?usage: smoke_test.sh PATH/TO/wexlor-app}"
IDENTIFIER="com.wexlor.desktop"
WAIT_S="${SMOKE_WAIT_S:-30}"
SETTLE_S=1

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
case_name=""
app_pid=""
app_dir=""

log_file() { printf '%s/%s/logs/hey-kuv-%s.log' "$app_dir/data" "$IDENTIFIER" "$1"; }

setup_completed() { grep -qF "🎉 App setup COMPLETED - Total time: " "$app_dir"/data/"$IDENTIFIER"/logs/hey-kuv-*.log 2>/dev/null; }

start_app() {
  app_dir="$RIG_ROOT/$1"
  mkdir -p "$app_dir/home" "$app_dir/data/$IDENTIFIER" "$app_dir/config" "$app_dir/cache"
  start_day="$(date +%Y-%m-%d)"
  if [ -n "${2:-}" ]; then printf '%s' "$2" >"$app_dir/data/$IDENTIFIER/settings"; fi
  (
    cd "$app_dir/home" || exit 127
    HOME="$app_dir/home" XDG_DATA_HOME="$app_dir/data" XDG_CONFIG_HOME="$app_dir/config" \
      XDG_CACHE_HOME="$app_dir/cache" exec "$APP"
  ) >"$app_dir/stdout.log" 2>"$app_dir/stderr.log" &
  app_pid=$!
}

# Ends the app with SIGTERM and checks its exit status.
stop_app() {
  if ! kill -0 "$app_pid" 2>/dev/null; then
    wait "$app_pid"
    fail "the application ended early with status $?"
    return
  fi
  kill -TERM "$app_pid"
  if wait_for 15 sh -c "! kill -0 $app_pid 2>/dev/null"; then
    wait "$app_pid"
    local status=$?
    if [ "$status" -eq 0 ]; then pass "SIGTERM ends the process with status 0"; else fail "SIGTERM: exit status $status"; fi
  else
    kill -KILL "$app_pid" 2>/dev/null
    wait "$app_pid" 2>/dev/null
    fail "the application did not end within 15 s of SIGTERM"
  fi
}

dump_app_output() {
  note "---- [$case_name] stdout (tail)"
  tail -n 30 "$app_dir/stdout.log"
  note "---- [$case_name] stderr (tail)"
  tail -n 30 "$app_dir/stderr.log"
}

# Checks one configured window: exists, 900 x 700, mapped or not as expected.
check_window() {
  local title="$1" role="$2" want_mapped="$3" id=""
  # Created before the setup step ran, so there by now.
  if ! wait_for 5 find_window "$title" "$role" >/dev/null; then
    fail "no window \"$title\" with role $role"
    return
  fi
  id="$(find_window "$title" "$role")"
  local width height
  width="$(window_field "$id" Width)"
  height="$(window_field "$id" Height)"
  if [ "$width" = 900 ] && [ "$height" = 700 ]; then
    pass "$role is 900x700"
  else
    fail "$role is ${width}x${height}, want 900x700"
  fi
  # The application's default window icon, the 32 x 32 picture of the configuration.
  if xprop -id "$id" _NET_WM_ICON | grep -q 'Icon (32 x 32)'; then
    pass "$role carries the default window icon"
  else
    fail "$role: no 32 x 32 window icon ($(xprop -id "$id" _NET_WM_ICON | head -c 120))"
  fi
  # Motif hints: functions given (0x1), and of them only move (0x4) and close (0x20).
  if xprop -id "$id" _MOTIF_WM_HINTS | grep -q '= 0x1, 0x24,'; then
    pass "$role: the frame offers move and close only"
  else
    fail "$role: frame functions $(xprop -id "$id" _MOTIF_WM_HINTS), want move and close only"
  fi
  if [ "$want_mapped" = yes ]; then
    if wait_for 10 is_mapped "$id"; then pass "$role is shown"; else fail "$role is not shown"; fi
    # GTK pins a fixed window's size in the size hints when it maps it.
    local hints
    hints="$(xprop -id "$id" WM_NORMAL_HINTS)"
    if grep -q 'minimum size: 900 by 700' <<<"$hints" && grep -q 'maximum size: 900 by 700' <<<"$hints"; then
      pass "$role cannot be resized"
    else
      fail "$role size hints: $hints"
    fi
    local x y root_w root_h
    x="$(window_field "$id" "Absolute upper-left X")"
    y="$(window_field "$id" "Absolute upper-left Y")"
    read -r root_w root_h < <(xwininfo -root | sed -n 's/^ *Width: *//p; s/^ *Height: *//p' | tr '\n' ' ')
    if [ "$x" = $(((root_w - 900) / 2)) ] && [ "$y" = $(((root_h - 700) / 2)) ]; then
      pass "$role is centred"
    else
      fail "$role is at $x,$y on a ${root_w}x${root_h} screen, not centred"
    fi
  else
    local state
    state="$(window_field "$id" "Map State")"
    if [ "$state" = IsUnMapped ]; then pass "$role exists hidden"; else fail "$role map state is $state, want IsUnMapped"; fi
  fi
}

check_start_up_records() {
  local file
  file="$(log_file "$start_day")"
  if [ ! -f "$file" ]; then
    fail "no day log at $file"
    return
  fi
  local record
  for record in "🚀 App setup START - version: 1.0.3" "🎉 App setup COMPLETED - Total time: "; do
    if grep -qF "][wexlor_app_lib][INFO] $record" "$file"; then pass "log has \"$record\""; else fail "log lacks \"$record\""; fi
  done
}

runtime_folder() { printf '%s/%s' "$XDG_RUNTIME_DIR" "$IDENTIFIER"; }

# After a normal end, the socket and this run's tray icons are gone; other files stay.
check_runtime_folder_after() {
  local pid="$1" left
  # shellcheck disable=SC2010  # the folder holds only names the application gives, none with a newline
  left="$(cd "$(runtime_folder)" 2>/dev/null && ls -A | grep -E "^(instance\.sock|tray-.*-$pid-[0-9]+\.png)\$" || true)"
  if [ -z "$left" ]; then pass "the runtime folder holds nothing of the ended process"; else fail "left in the runtime folder: $left"; fi
}

# Tray icons as runs that were killed leave them: one of an ended process, one of a running one.
plant_leftovers() {
  local ended
  sh -c 'exit 0' &
  ended=$!
  wait "$ended"
  mkdir -p "$(runtime_folder)"
  chmod 0700 "$(runtime_folder)"
  leftover_ended="$(runtime_folder)/tray-main-$ended-0.png"
  leftover_running="$(runtime_folder)/tray-main-$$-0.png"
  printf 'x' >"$leftover_ended"
  printf 'x' >"$leftover_running"
}

check_leftovers_swept() {
  if [ ! -e "$leftover_ended" ]; then pass "an ended process's tray icon was removed"; else fail "kept $leftover_ended"; fi
  if [ -e "$leftover_running" ]; then pass "a running process's tray icon was kept"; else fail "removed $leftover_running"; fi
  rm -f "$leftover_running"
}

run_case() {
  case_name="$1"
  local settings="$2" onboarding_shown="$3" precondition="$4"
  local before=$failures
  start_app "$case_name" "$settings"
  if ! wait_for "$WAIT_S" setup_completed; then
    fail "setup did not complete within ${WAIT_S}s"
  else
    # Give the loop its first turns, so whatever setup showed has reached the X server.
    sleep "$SETTLE_S"
    grep -qF "$precondition" "$app_dir/stdout.log" || fail "setup did not take the expected path: \"$precondition\""
    check_window "Wexlor" dashboard no
    check_window "Wexlor Setup" onboarding "$onboarding_shown"
    check_start_up_records
    [ -z "${leftover_ended:-}" ] || check_leftovers_swept
  fi
  local pid="$app_pid"
  stop_app
  check_runtime_folder_after "$pid"
  [ "$failures" -eq "$before" ] || dump_app_output
}

# Without a display the start fails at once, with the reason on standard error and status 1.
run_no_display_case() {
  case_name="no-display"
  local dir="$RIG_ROOT/$case_name" status
  mkdir -p "$dir"
  (cd "$dir" && HOME="$dir" XDG_DATA_HOME="$dir/data" timeout 20 env -u DISPLAY "$APP") >"$dir/stdout.log" 2>"$dir/stderr.log"
  status=$?
  if [ "$status" -eq 1 ]; then pass "exit status 1"; else fail "exit status $status, want 1"; fi
  if grep -q '^Wexlor failed to start: cannot open a display' "$dir/stderr.log"; then
    pass "the reason is on standard error"
  else
    fail "standard error: $(head -c 300 "$dir/stderr.log")"
  fi
}

[ -x "$APP" ] || { note "not an executable: $APP"; exit 2; }
require_rig

run_no_display_case
run_case first-launch "" yes "👋 First launch - showing onboarding window"
plant_leftovers
run_case onboarding-completed '{"onboarding_completed":true}' no "✅ Onboarding complete - showing main Wexlor webview"

end_checks
