#!/usr/bin/env bash
# The real application on a sound server that loses its devices, and on one that dies during a
# dictation. Runs inside rig.sh with RIG_PULSEAUDIO=1 and RIG_KEYRING=1.
#
# Usage: sound_server_test.sh PATH/TO/wexlor-app PATH/TO/wexlor-dev-services PATH/TO/desktop_x_client
#
# Signed in on the local stand-ins, in toggle mode:
#   no devices  the rig's null sink and the microphone made from it are unloaded, so the server has
#               no input and no output device; the shortcut's start fails as without a microphone,
#               twice, and the process lives on, and starts again on that server;
#   server death  a sentence is spoken into a recording and the server is killed (then, in a second
#               round, told to end); the stop types the words spoken before, the stream error is
#               logged once, the recording holds no more audio than the time before the death, the
#               process grows by little; the server started again serves the next dictation.

set -uo pipefail

APP="${1:?usage: sound_server_test.sh APP DEV_SERVICES X_CLIENT}"
SERVICES="${2:?usage: sound_server_test.sh APP DEV_SERVICES X_CLIENT}"
X_CLIENT="${3:?usage: sound_server_test.sh APP DEV_SERVICES X_CLIENT}"
MAX_WER="0.20"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# shellcheck source=checks.sh
. "$HERE/checks.sh"
# shellcheck source=app_session.sh
. "$HERE/app_session.sh"
session_own_network "$0" "$@"

case_name="setup"
trap session_cleanup EXIT

app_alive() { [ -n "$session_app_pid" ] && kill -0 "$session_app_pid" 2>/dev/null; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$session_app_pid/status" 2>/dev/null; }
entry_matches() { within_rate "$(word_error_rate "$1" "$(session_entry_text)")" "$MAX_WER"; }
started_count() { session_count "✅ Recording started successfully"; }

no_devices() {
  case_name="no devices"
  pactl unload-module module-remap-source && pactl unload-module module-null-sink ||
    { fail "the rig's devices could not be unloaded"; return 1; }
  pactl info | grep -qx 'Default Sink: (null)' || fail "the server still names a default sink"
  local round failed before
  for round in 1 2; do
    failed="$(session_count "❌ RECORDER_START FAILED: No input device available")"
    before="$(started_count)"
    xdotool key "$SHORTCUT"
    if wait_for 15 session_count_above "❌ RECORDER_START FAILED: No input device available" "$failed"; then
      pass "press $round: the start failed with \"No input device available\""
    else
      fail "press $round: no start failure for the missing microphone"
    fi
    sleep 1
    if app_alive; then pass "press $round: the application lives on"; else fail "press $round: the application died"; return 1; fi
    [ "$(started_count)" -eq "$before" ] || fail "press $round: a recording started without a device"
  done
  session_log_has -F "❌ AUDIO_DEVICE FAILED: No default input device found" ||
    fail "the device check did not log the missing default device"
  # A start on such a server: the tray lists the devices while it is built, and again once the
  # stored credentials are read.
  session_stop_app
  session_start_app '{"onboarding_completed":true,"recording_mode":"toggle"}' || return 1
  sleep 3
  if app_alive; then pass "the application starts on the server without devices"; else fail "the application died at its start"; return 1; fi
  # The server as the rig made it, for what follows.
  "$RIG_SCRIPT" --sound-server kill && "$RIG_SCRIPT" --sound-server start ||
    { fail "the rig's sound server could not be started again"; return 1; }
}

# dictate SENTENCE [SIGNAL]: a toggle dictation; with SIGNAL the server is ended by it after the
# sentence and before the stop.
dictate() {
  local sentence="$1" signal="${2:-}" started errors rss_before rss_after recorded
  session_start_client || return 1
  started="$(started_count)"
  errors="$(session_count "Stream error: ")"
  xdotool key "$SHORTCUT"
  if ! wait_for 10 session_count_above "✅ Recording started successfully" "$started"; then
    fail "the shortcut did not start a recording"
    session_stop_client
    return 1
  fi
  local began=$SECONDS
  session_speak "$sentence"
  sleep 0.5
  rss_before="$(rss_kb)"
  if [ -n "$signal" ]; then
    "$RIG_SCRIPT" --sound-server kill "$signal" || fail "the sound server did not end on SIG$signal"
    # Whole seconds, and the start was seen a moment after the stream began.
    local lived=$((SECONDS - began + 2))
    sleep 3
    rss_after="$(rss_kb)"
  fi
  xdotool key "$SHORTCUT"
  if wait_for 60 entry_matches "$sentence"; then
    pass "typed \"$(session_entry_text)\" for \"$sentence\""
  else
    fail "the entry holds \"$(session_entry_text)\" for \"$sentence\""
  fi
  session_stop_client
  [ -n "$signal" ] || return 0
  app_alive || { fail "the application died"; return 1; }
  local logged=$(($(session_count "Stream error: ") - errors))
  if [ "$logged" -eq 1 ]; then pass "the stream error was logged once"; else fail "the stream error was logged $logged times"; fi
  # "Recording stopped: N samples, reason: User", at the device's rate.
  recorded="$(session_log | sed -n 's/.*Recording stopped: \([0-9]*\) samples, reason: .*/\1/p' | tail -n 1)"
  local rate
  rate="$(session_log | sed -n 's/.*Audio config: sample_rate=\([0-9]*\) Hz, channels=\([0-9]*\).*/\1 \2/p' | tail -n 1)"
  if [ -n "$recorded" ] && [ -n "$rate" ] &&
    awk -v n="$recorded" -v r="$rate" -v s="$lived" 'BEGIN { split(r, f, " "); exit !(n <= f[1] * f[2] * s) }'; then
    pass "the recording holds $recorded samples at $rate (Hz, channels), no more than the ${lived} s before the server's end"
  else
    fail "the recording holds ${recorded:-?} samples at ${rate:-?} (Hz, channels) for the ${lived} s before the server's end"
  fi
  if [ -n "$rss_before" ] && [ -n "$rss_after" ] && [ $((rss_after - rss_before)) -lt 51200 ]; then
    pass "the process's memory went from ${rss_before} kB to ${rss_after} kB while the server was gone"
  else
    fail "the process's memory went from ${rss_before:-?} kB to ${rss_after:-?} kB while the server was gone"
  fi
}

server_death() {
  local signal="$1"
  case_name="server death (SIG$signal)"
  dictate "please send the report to the team before noon" "$signal"
  "$RIG_SCRIPT" --sound-server start || { fail "the rig's sound server could not be started again"; return 1; }
  case_name="after the server's return (SIG$signal)"
  dictate "open the door and turn on the light"
}

session_start_services || exit 1
session_start_app '{"onboarding_completed":true,"recording_mode":"toggle"}' || { session_dump; exit 1; }
case_name="sign-in"
session_sign_in || { session_dump; exit 1; }
pass "signed in through the workspace page"

no_devices
server_death KILL
server_death TERM
session_stop_app

if [ "$failures" -gt 0 ]; then
  session_dump
  note "$failures check(s) failed"
  exit 1
fi
note "all checks passed"
