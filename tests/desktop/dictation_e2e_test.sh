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
#               orchestration stand-in, which ends with the action-complete event;
#   back to back  40 push-to-talk sentences, the next press 0.3-1 s after each release, so most
#               pastes are due while the shortcut is held again: every press either records or
#               is told at once (the toast shows, before the user speaks) that it records nothing;
#               every transcript that was made arrives in the entry, in order, none left only on
#               the clipboard;
#   long hold   a push-to-talk press right after a dictation's release, held 12 s: it is told at
#               once that it records nothing, and the dictation before it is typed when the key
#               comes up (its paste waits for the hold however long it lasts);
#   toggle pause  a toggle dictation with a pause of more than 3 s: the end of the capture shows
#               at once, the tap after it stops the recording (no new one starts) and types what
#               was said before the pause;
#   terminal    a push-to-talk sentence arrives in an xterm (the paste chord must not be the
#               terminal's literal-next key);
#   nowhere     with the keyboard focus on no window, then in the app's own main window, a
#               dictation shows the paste-failed toast and leaves its words on the clipboard.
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
wer() { word_error_rate "$@"; }
entry_matches() { within_rate "$(wer "$1" "$(session_entry_text)")" "$MAX_WER"; }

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

# voice_action SENTENCE: speaks a sentence that starts with the wake phrase and checks the action ran
# and typed nothing. Returns 2, having checked nothing, when the stand-in's recogniser did not hear
# the wake phrase (it is a real recogniser: now and then "kuv" comes back as another word, and the
# application then rightly types the text), so the caller can speak again.
voice_action() {
  local sentence="$1" completed started missed idle
  case_name="wake phrase"
  session_start_client || return 1
  completed="$(session_count "[ACTION] Emitted action-complete event: ")"
  missed="$(session_count "Wake word detection: detected=false")"
  idle="$(session_count "[FLOW] Completed transcription flow")"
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
  action_or_miss() {
    session_count_above "[ACTION] Emitted action-complete event: " "$completed" ||
      session_count_above "Wake word detection: detected=false" "$missed"
  }
  wait_for 60 action_or_miss
  if ! session_count_above "[ACTION] Emitted action-complete event: " "$completed" &&
    session_count_above "Wake word detection: detected=false" "$missed"; then
    # The misheard text is dictated: the next try may press only once that flow is over.
    wait_for 30 session_count_above "[FLOW] Completed transcription flow" "$idle"
    note "the recogniser did not hear the wake phrase: \"$(pasted_texts | tail -n 1)\""
    session_stop_client
    return 2
  fi
  if session_count_above "[ACTION] Emitted action-complete event: " "$completed"; then
    pass "the voice action completed: $(session_log | grep -F "[ACTION] Emitted action-complete event: " | tail -n 1 |
      sed 's/.*event: //')"
  else
    fail "no action-complete event for \"$sentence\""
    session_log | grep -F -e "STT API successful" -e "[ACTION]" -e "wake" | tail -n 10
  fi
  if [ -n "$(session_entry_text)" ]; then fail "the voice action typed \"$(session_entry_text)\" into the entry"; fi
  session_stop_client
}

# What the app put on the clipboard for each transcript, in order (the texts it pasted).
pasted_texts() { session_log | sed -n 's/.*\[INFO\] Set clipboard content: //p'; }

REFUSED_RECORD="Not recording, the last dictation is not done"
toast_shown() {
  local id
  id="$(session_window toast)" && is_mapped "$id"
}
# A press told that it records nothing: the app's record of it, and the toast on the screen.
told_since() { session_count_above "$REFUSED_RECORD" "$1" && toast_shown; }
recorded_or_told() { session_count_above "✅ Recording started successfully" "$1" || told_since "$2"; }

burst() {
  local count="$1" before i started
  case_name="back to back"
  session_start_client || return 1
  before="$(pasted_texts | wc -l)"
  local stt_before empty_before
  stt_before="$(session_count "STT API successful")"
  empty_before="$(session_count "Transcription returned empty")"
  local sentences=("turn on the light" "call the office now" "open the door" "send the report today"
    "please read the news" "play some music" "set a timer for ten minutes" "close the window"
    "what time is it" "book a table for two" "water the plants" "check the weather"
    "remind me to call home" "add milk to the list" "start the meeting" "lock the front door"
    "show my calendar" "turn off the radio" "order more paper" "note that the test passed")
  local recorded=0 told=0 unsigned=0 refused
  for ((i = 0; i < count; i++)); do
    started="$(session_count "✅ Recording started successfully")"
    refused="$(session_count "$REFUSED_RECORD")"
    xdotool keydown "$SHORTCUT"
    # A press while the previous dictation is still being transcribed or typed starts nothing;
    # the user must be told so before speaking. The sentence is spoken all the same, and only the
    # transcripts that were made are expected in the entry.
    if ! wait_for 10 recorded_or_told "$started" "$refused"; then
      unsigned=$((unsigned + 1))
      note "press $((i + 1)) recorded nothing and nothing told the user so"
    elif session_count_above "✅ Recording started successfully" "$started"; then
      recorded=$((recorded + 1))
    else
      told=$((told + 1))
    fi
    session_speak "${sentences[i % ${#sentences[@]}]}"
    sleep 0.3
    xdotool keyup "$SHORTCUT"
    sleep "$(python3 -c 'import random; print(round(random.uniform(0.3, 1.0), 2))')"
  done
  # Done when every transcript made since the first press has been put on the clipboard and the
  # entry holds them all, in order.
  burst_made() { pasted_texts | tail -n +"$((before + 1))"; }
  burst_done() {
    local transcripts=$(($(session_count "STT API successful") - stt_before -
      ($(session_count "Transcription returned empty") - empty_before)))
    [ "$(burst_made | wc -l)" -ge "$transcripts" ] && [ "$(session_entry_text)" = "$(burst_made | tr -d '\n')" ]
  }
  if wait_for 90 burst_done && [ -n "$(burst_made)" ]; then
    pass "$(burst_made | wc -l) transcripts of $count sentences arrived in the entry, in order"
  else
    fail "the entry holds \"$(session_entry_text)\" but the transcripts were \"$(burst_made | tr -d '\n')\""
  fi
  if [ "$unsigned" -eq 0 ]; then
    pass "of $count presses $recorded recorded and $told were told at once that they recorded nothing"
  else
    fail "of $count presses $unsigned recorded nothing without a sign ($recorded recorded, $told told)"
  fi
  if session_log_has -F -e "Failed to insert text" -e "=== PASTE FAILED"; then
    fail "a paste failed: $(session_log | grep -F -e "Failed to insert text" -e "=== PASTE FAILED" | head -n 3)"
  fi
  session_stop_client
}

# A hold of the shortcut right after a dictation's release, longer than the 10 s that other held
# keys get before a paste gives up: the hold is told at once that it records nothing, and the
# dictation before it arrives once the key comes up.
long_hold() {
  local sentence="$1" started refused failed
  case_name="long hold"
  session_start_client || return 1
  failed="$(session_count "=== PASTE FAILED")"
  started="$(session_count "✅ Recording started successfully")"
  xdotool keydown "$SHORTCUT"
  if ! wait_recording "$started"; then
    xdotool keyup "$SHORTCUT"
    fail "the shortcut did not start a recording"
    session_stop_client
    return 1
  fi
  session_speak "$sentence"
  sleep 0.5
  xdotool keyup "$SHORTCUT"
  sleep 0.1
  started="$(session_count "✅ Recording started successfully")"
  refused="$(session_count "$REFUSED_RECORD")"
  xdotool keydown "$SHORTCUT"
  local held_from=$SECONDS
  if wait_for 5 told_since "$refused"; then
    pass "the press during the dictation's paste was told at once that it records nothing"
  elif session_count_above "✅ Recording started successfully" "$started"; then
    note "the dictation was done before the second press: it recorded (nothing to check)"
  else
    fail "the press during the dictation's paste recorded nothing and nothing told the user so"
  fi
  session_speak "and this was said into the held key"
  local rest=$((12 - (SECONDS - held_from)))
  [ "$rest" -gt 0 ] && sleep "$rest"
  xdotool keyup "$SHORTCUT"
  if wait_for 60 entry_matches "$sentence"; then
    pass "typed \"$(session_entry_text)\" after the 12 s hold"
  else
    fail "after the 12 s hold the entry holds \"$(session_entry_text)\" for \"$sentence\""
  fi
  if session_count_above "=== PASTE FAILED" "$failed"; then
    fail "the paste gave up while the shortcut was held: $(session_log | grep -F "=== PASTE FAILED" | tail -n 1)"
  fi
  session_stop_client
}

# A toggle dictation with a pause of more than 3 s: the capture ends on the silence and says so
# at once; the tap after the pause stops the recording, types what was said before the pause, and
# starts no new recording.
toggle_pause() {
  local sentence="$1" started
  case_name="toggle pause"
  session_start_client || return 1
  started="$(session_count "✅ Recording started successfully")"
  xdotool key "$SHORTCUT"
  if ! wait_recording "$started"; then
    fail "the shortcut did not start a recording"
    session_stop_client
    return 1
  fi
  session_speak "$sentence"
  if wait_for 8 toast_shown; then
    pass "the end of the capture on the silence was shown"
  else
    fail "the capture's end on the silence was not shown within 8 s of the sentence"
  fi
  session_speak "and this came after the pause"
  xdotool key "$SHORTCUT"
  if wait_for 60 entry_matches "$sentence"; then
    pass "the tap after the pause typed \"$(session_entry_text)\""
  else
    fail "after the pause the entry holds \"$(session_entry_text)\" for \"$sentence\""
  fi
  sleep 2
  local recordings=$(($(session_count "✅ Recording started successfully") - started))
  if [ "$recordings" -eq 1 ]; then
    pass "the tap after the pause stopped the recording and started none"
  else
    fail "the tap meant as the stop started a recording ($recordings recordings in this dictation)"
    local stray
    stray="$(session_count "Toggle: Recording stopped successfully")"
    xdotool key "$SHORTCUT"
    wait_for 20 session_count_above "Toggle: Recording stopped successfully" "$stray"
    sleep 3
  fi
  session_stop_client
}

terminal() {
  local sentence="$1" out="$session_dir/xterm.out" started id
  case_name="terminal"
  : >"$out"
  # No line editing or echo: each pasted character reaches the file at once.
  xterm -geometry 80x10+0+0 -e sh -c "stty -icanon -echo; exec cat >'$out'" &
  local xterm_pid=$!
  # A window of the xterm exists before it is mapped, and focusing one that is not yet viewable
  # fails (BadMatch) and leaves the focus where it was: the sentence would go elsewhere. So the
  # window is looked for among the viewable ones, and focused again until the focus holds.
  if ! id="$(wait_for 15 xdotool search --onlyvisible --pid "$xterm_pid" >/dev/null &&
    xdotool search --onlyvisible --pid "$xterm_pid" | head -n 1)" ||
    ! wait_for 15 sh -c "xdotool windowfocus --sync '$id' 2>/dev/null && [ \"\$(xdotool getwindowfocus)\" = '$id' ]"; then
    fail "the xterm did not map"
    kill "$xterm_pid" 2>/dev/null
    return 1
  fi
  started="$(session_count "✅ Recording started successfully")"
  xdotool keydown "$SHORTCUT"
  if ! wait_recording "$started"; then
    xdotool keyup "$SHORTCUT"
    fail "the shortcut did not start a recording"
  else
    session_speak "$sentence"
    sleep 0.5
    xdotool keyup "$SHORTCUT"
    if wait_for 60 sh -c "python3 - '$sentence' \"\$(cat '$out')\" <<'EOF2'
import re, sys
said, heard = (re.findall(r\"[a-z0-9']+\", t.lower()) for t in sys.argv[1:3])
sys.exit(0 if heard and len(set(said) & set(heard)) >= 0.8 * len(set(said)) else 1)
EOF2"; then
      pass "the xterm received \"$(cat "$out")\" for \"$sentence\""
    else
      fail "the xterm holds \"$(cat "$out")\" for \"$sentence\""
    fi
  fi
  kill "$xterm_pid" 2>/dev/null
  wait "$xterm_pid" 2>/dev/null
}

# nowhere WHERE SENTENCE: a toggle dictation while the keyboard focus is on no window ("no": the
# entry that had it went away, so the focus fell back to the root) or in the app's own main window
# ("own"): no key may be sent, the toast says the paste failed, and the words wait on the clipboard.
nowhere() {
  local where="$1" sentence="$2" failed started toast main clipboard
  case_name="focus on $where window"
  if [ "$where" = own ]; then
    main="$(session_window main)" && xdotool windowfocus --sync "$main" 2>/dev/null ||
      { fail "the main window could not take the focus"; return 1; }
  else
    session_start_client || return 1
    session_stop_client
  fi
  failed="$(session_count "Failed to insert text: Paste failed - text remains in clipboard")"
  started="$(session_count "✅ Recording started successfully")"
  xdotool key "$SHORTCUT"
  if ! wait_recording "$started"; then
    fail "the shortcut did not start a recording"
    return 1
  fi
  session_speak "$sentence"
  sleep 0.5
  xdotool key "$SHORTCUT"
  if ! wait_for 60 session_count_above "Failed to insert text: Paste failed - text remains in clipboard" "$failed"; then
    fail "no failed paste: $(session_log | grep -F -e "=== PASTE" | tail -n 1)"
    return 1
  fi
  toast_shown() { toast="$(session_window toast)" && is_mapped "$toast"; }
  if wait_for 2 toast_shown; then pass "the paste-failed toast is on screen"; else fail "no toast on screen"; fi
  clipboard="$("$X_CLIENT" clipboard | sed -n 's/^clipboard://p')"
  if [ -n "$clipboard" ] && [ "$clipboard" = "$(pasted_texts | tail -n 1)" ]; then
    pass "the clipboard holds \"$clipboard\" ($(session_log | grep -F "=== PASTE FAILED" | tail -n 1 | sed 's/.*ms: //'))"
  else
    fail "the clipboard holds \"$clipboard\", the transcript was \"$(pasted_texts | tail -n 1)\""
  fi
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
terminal "open the door and turn on the light"
long_hold "please send the report to the team before noon"
burst 40
session_stop_app

case_name="restart"
start_app '{"onboarding_completed":true,"recording_mode":"toggle"}' || { session_dump; exit 1; }
dictate toggle "open the door and turn on the light"
toggle_pause "open the door and turn on the light"
nowhere no "please send the report to the team"
nowhere own "open the door and turn on the light"
# Spoken again, at most five times in all, only while the recogniser mishears the wake phrase.
for attempt in 1 2 3 4 5; do
  voice_action "hey kuv, remind me to call mom" && heard=0 || heard=$?
  [ "$heard" -ne 2 ] && break
  [ "$attempt" -eq 5 ] && fail "the recogniser did not hear the wake phrase in 5 tries"
done
session_stop_app

if [ "$failures" -gt 0 ]; then
  session_dump
  note "$failures check(s) failed"
  exit 1
fi
note "all checks passed"
