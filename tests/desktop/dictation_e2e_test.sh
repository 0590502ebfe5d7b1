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
MAX_WER="0.20"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# shellcheck source=checks.sh
. "$HERE/checks.sh"
# shellcheck source=app_session.sh
. "$HERE/app_session.sh"
session_own_network "$0" "$@"

case_name="setup"
trap session_cleanup EXIT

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
entry_matches() { wer_within "$(wer "$1" "$(session_entry_text)")"; }

wait_recording() {
  wait_for 10 session_count_above "✅ Recording started successfully" "$1"
}

dictate() {
  local mode="$1" sentence="$2" started
  case_name="$mode"
  session_start_client || return 1
  started="$(session_count "✅ Recording started successfully")"
  if [ "$mode" = push-to-talk ]; then
    xdotool keydown "$SHORTCUT"
  else
    xdotool key "$SHORTCUT"
  fi
  if ! wait_recording "$started"; then
    [ "$mode" = push-to-talk ] && xdotool keyup "$SHORTCUT"
    fail "the shortcut did not start a recording"
    session_stop_client
    return 1
  fi
  session_speak "$sentence"
  sleep 0.5
  if [ "$mode" = push-to-talk ]; then
    xdotool keyup "$SHORTCUT"
  else
    xdotool key "$SHORTCUT"
  fi
  if wait_for 60 entry_matches "$sentence"; then
    pass "typed \"$(session_entry_text)\" for \"$sentence\" (word error rate $(wer "$sentence" "$(session_entry_text)"))"
  else
    fail "the entry holds \"$(session_entry_text)\" for \"$sentence\" (word error rate $(wer "$sentence" "$(session_entry_text)"))"
  fi
  session_stop_client
}

voice_action() {
  local sentence="$1" completed started
  case_name="wake phrase"
  session_start_client || return 1
  completed="$(session_count "[ACTION] Emitted action-complete event: ")"
  started="$(session_count "✅ Recording started successfully")"
  xdotool key "$SHORTCUT"
  if ! wait_recording "$started"; then
    fail "the shortcut did not start a recording"
    session_stop_client
    return 1
  fi
  session_speak "$sentence"
  sleep 0.5
  xdotool key "$SHORTCUT"
  if wait_for 60 session_count_above "[ACTION] Emitted action-complete event: " "$completed"; then
    pass "the voice action completed: $(session_log | grep -F "[ACTION] Emitted action-complete event: " | tail -n 1 |
      sed 's/.*event: //')"
  else
    fail "no action-complete event for \"$sentence\""
    session_log | grep -F -e "STT API successful" -e "[ACTION]" -e "wake" | tail -n 10
  fi
  if [ -n "$(session_entry_text)" ]; then fail "the voice action typed \"$(session_entry_text)\" into the entry"; fi
  session_stop_client
}

session_start_services --orchestration-pause-ms=50 || exit 1
pass "stand-ins: $(grep -c ': http://' "$session_dir/services.out") services announced"

start_app() {
  session_start_app "$1" || return 1
  pass "the app started ($1)"
}

start_app '{"onboarding_completed":true,"recording_mode":"push_to_talk"}' || { session_dump; exit 1; }
case_name="sign-in"
session_sign_in || { session_dump; exit 1; }
pass "signed in through the workspace page"
dictate push-to-talk "please send the report to the team before noon"
session_stop_app

case_name="restart"
start_app '{"onboarding_completed":true,"recording_mode":"toggle"}' || { session_dump; exit 1; }
dictate toggle "open the door and turn on the light"
voice_action "hey kuv, remind me to call mom"
session_stop_app

if [ "$failures" -gt 0 ]; then
  session_dump
  note "$failures check(s) failed"
  exit 1
fi
note "all checks passed"
