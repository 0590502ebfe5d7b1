#!/usr/bin/env bash
# Dictation from end to end on the desktop backend. Runs inside rig.sh with RIG_PULSEAUDIO=1 and
# RIG_KEYRING=1.
#
# Usage: dictation_e2e_test.sh PATH/TO/wexlor-app PATH/TO/wexlor-dev-services PATH/TO/desktop_x_client
#
# The real application against the local stand-ins on the development build's loopback ports:
#   sign-in     the `main` window shows the stand-in workspace page; a name typed into its form
#               hands credentials over to the app;
#   push-to-talk  the shortcut is held down (XTest key events) while flite speaks a sentence into
#               the sound server's virtual microphone; released, the words arrive in the text entry
#               of another X client;
#   toggle      the same with a press to start and a press to stop, after a restart in toggle mode;
#   wake phrase a sentence that starts with "Hey Kuv" runs a voice action against the
#               orchestration stand-in, which ends with the action-complete event.
# Words, not exact text: the word error rate against the sentence must be at most 20 %.
#
# The development build reaches the stand-ins on fixed ports. As root the test runs in a network
# namespace of its own, so it never meets another copy of the stand-ins; otherwise the ports must
# be free.

set -uo pipefail

APP="${1:?usage: dictation_e2e_test.sh APP DEV_SERVICES X_CLIENT}"
SERVICES="${2:?usage: dictation_e2e_test.sh APP DEV_SERVICES X_CLIENT}"
X_CLIENT="${3:?usage: dictation_e2e_test.sh APP DEV_SERVICES X_CLIENT}"
IDENTIFIER="com.wexlor.desktop"
SHORTCUT="ctrl+shift+space"  # the default CommandOrControl+Shift+Space
MAX_WER="0.20"

if [ "${E2E_OWN_NETWORK:-0}" != 1 ] && [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
  export E2E_OWN_NETWORK=1
  exec unshare --net -- bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

case_name="setup"
work="$RIG_ROOT/e2e"
mkdir -p "$work"
app_pid=""
services_pid=""
client_pid=""

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

app_log() { cat "$work"/data/"$IDENTIFIER"/logs/hey-kuv-*.log 2>/dev/null; }
# How often a record occurs in the day log.
count_record() { app_log | grep -cF -- "$1"; }
record_count_above() { [ "$(count_record "$1")" -gt "$2" ]; }

stop_pid() {
  local pid="$1"
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  wait_for 10 sh -c "! kill -0 $pid 2>/dev/null" || kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

cleanup() {
  stop_client
  stop_pid "$app_pid"
  stop_pid "$services_pid"
}
trap cleanup EXIT

dump() {
  note "---- app stdout (tail)"
  tail -n 40 "$work/app.out"
  note "---- stand-ins (tail)"
  tail -n 20 "$work/services.out"
  note "---- day log (tail)"
  app_log | tail -n 60
}

start_services() {
  for port in 8790 8791 8792; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      fail "port $port is taken: another copy of the stand-ins runs on this machine"
      return 1
    fi
  done
  "$SERVICES" --orchestration-pause-ms=50 >"$work/services.out" 2>&1 &
  services_pid=$!
  if ! wait_for 20 grep -q '^workspace: ' "$work/services.out"; then
    fail "the stand-ins did not announce themselves"
    cat "$work/services.out"
    return 1
  fi
  pass "stand-ins: $(grep -c ': http://' "$work/services.out") services announced"
}

start_app() {
  local settings="$1"
  mkdir -p "$work/home" "$work/data/$IDENTIFIER" "$work/config" "$work/cache"
  printf '%s' "$settings" >"$work/data/$IDENTIFIER/settings"
  (
    cd "$work/home" || exit 127
    HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
      exec "$APP"
  ) >>"$work/app.out" 2>&1 &
  app_pid=$!
  if ! wait_for 60 record_count_above "🎉 App setup COMPLETED" "$setups"; then
    fail "the app did not complete its setup"
    return 1
  fi
  setups=$((setups + 1))
  pass "the app started ($settings)"
}

stop_app() {
  stop_pid "$app_pid"
  app_pid=""
}

# The app's window with this WM_WINDOW_ROLE (its label).
find_window() {
  local role="$1" id
  for id in $(xdotool search --pid "$app_pid" --name '.*' 2>/dev/null); do
    if xprop -id "$id" WM_WINDOW_ROLE 2>/dev/null | grep -qx "WM_WINDOW_ROLE(STRING) = \"$role\""; then
      printf '%s\n' "$id"
      return 0
    fi
  done
  return 1
}

signed_in() { record_count_above "[MCP] Credentials stored successfully" 0; }

# Types a name into the workspace page's form in `main`: Tab reaches its one text field (a name
# typed before is selected and replaced), Return sends the form. The page may still be loading at first, so it is tried until the app has the
# credentials.
sign_in() {
  case_name="sign-in"
  local main
  if ! main="$(wait_for 20 find_window main && find_window main)"; then
    fail "no main window"
    return 1
  fi
  local deadline=$((SECONDS + 60))
  sleep 2
  until signed_in; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      fail "the workspace page did not hand credentials over"
      return 1
    fi
    xdotool windowfocus "$main" 2>/dev/null
    sleep 0.3
    xdotool key Tab ctrl+a
    xdotool type --delay 30 "Ada Lovelace"
    xdotool key Return
    wait_for 3 signed_in
  done
  pass "signed in through the workspace page"
}

start_client() {
  : >"$work/client.out"
  # Its standard input is a pipe we hold; closing it ends the client.
  exec 7> >(exec "$X_CLIENT" entry >"$work/client.out" 2>&1)
  client_pid=$!
  if ! wait_for 15 grep -qx ready "$work/client.out"; then
    fail "the text entry did not get the focus"
    return 1
  fi
}

stop_client() {
  if [ -n "$client_pid" ]; then
    exec 7>&-
    wait_for 5 sh -c "! kill -0 $client_pid 2>/dev/null" || kill -KILL "$client_pid" 2>/dev/null
    client_pid=""
  fi
}

entry_text() { sed -n 's/^text://p' "$work/client.out" | tail -n 1; }

# Word error rate of the entry's text against the sentence (case and punctuation aside).
wer() {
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
wer_within() { python3 -c "import sys; sys.exit(0 if float('$1') <= float('$MAX_WER') else 1)"; }
entry_matches() { wer_within "$(wer "$1" "$(entry_text)")"; }

speak() {
  flite -voice rms -t "$1" -o "$work/speech.wav" && paplay -d "$RIG_PULSE_SINK" "$work/speech.wav"
}

wait_recording() {
  wait_for 10 record_count_above "✅ Recording started successfully" "$1"
}

dictate() {
  local mode="$1" sentence="$2" started
  case_name="$mode"
  start_client || return 1
  started="$(count_record "✅ Recording started successfully")"
  if [ "$mode" = push-to-talk ]; then
    xdotool keydown "$SHORTCUT"
  else
    xdotool key "$SHORTCUT"
  fi
  if ! wait_recording "$started"; then
    [ "$mode" = push-to-talk ] && xdotool keyup "$SHORTCUT"
    fail "the shortcut did not start a recording"
    stop_client
    return 1
  fi
  speak "$sentence"
  sleep 0.5
  if [ "$mode" = push-to-talk ]; then
    xdotool keyup "$SHORTCUT"
  else
    xdotool key "$SHORTCUT"
  fi
  if wait_for 60 entry_matches "$sentence"; then
    pass "typed \"$(entry_text)\" for \"$sentence\" (word error rate $(wer "$sentence" "$(entry_text)"))"
  else
    fail "the entry holds \"$(entry_text)\" for \"$sentence\" (word error rate $(wer "$sentence" "$(entry_text)"))"
  fi
  stop_client
}

voice_action() {
  local sentence="$1" completed started
  case_name="wake phrase"
  start_client || return 1
  completed="$(count_record "[ACTION] Emitted action-complete event: ")"
  started="$(count_record "✅ Recording started successfully")"
  xdotool key "$SHORTCUT"
  if ! wait_recording "$started"; then
    fail "the shortcut did not start a recording"
    stop_client
    return 1
  fi
  speak "$sentence"
  sleep 0.5
  xdotool key "$SHORTCUT"
  if wait_for 60 record_count_above "[ACTION] Emitted action-complete event: " "$completed"; then
    pass "the voice action completed: $(app_log | grep -F "[ACTION] Emitted action-complete event: " | tail -n 1 |
      sed 's/.*event: //')"
  else
    fail "no action-complete event for \"$sentence\""
    app_log | grep -F -e "STT API successful" -e "[ACTION]" -e "wake" | tail -n 10
  fi
  if [ -n "$(entry_text)" ]; then fail "the voice action typed \"$(entry_text)\" into the entry"; fi
  stop_client
}

setups=0
start_services || exit 1

start_app '{"onboarding_completed":true,"recording_mode":"push_to_talk"}' || { dump; exit 1; }
sign_in || { dump; exit 1; }
dictate push-to-talk "please send the report to the team before noon"
stop_app

case_name="restart"
start_app '{"onboarding_completed":true,"recording_mode":"toggle"}' || { dump; exit 1; }
dictate toggle "open the door and turn on the light"
voice_action "hey kuv, remind me to call mom"
stop_app

if [ "$failures" -gt 0 ]; then
  dump
  note "$failures check(s) failed"
  exit 1
fi
note "all checks passed"
