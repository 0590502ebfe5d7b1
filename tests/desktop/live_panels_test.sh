#!/usr/bin/env bash
# The pill and the toast as a user sees them: the real application against the local stand-ins,
# a real dictation and a real voice action, the screen saved while the panels show. Runs inside
# rig.sh with RIG_PULSEAUDIO=1 and RIG_KEYRING=1.
#
# Usage: live_panels_test.sh APP DEV_SERVICES X_CLIENT [SHOTS_DIR]
#
# A compositing manager runs over a desktop of one known colour, so a transparent panel shows that
# colour around its bubble and a painted background does not. Toggle mode: a press starts the
# recording, a press ends it.
#   dictation     listening in silence: four still dots in a black capsule, the desktop around
#                 it; listening while flite speaks: the bars grow; transcribing: still dots again;
#                 the words arrive in another X client's entry and the pill goes away.
#   voice action  a sentence led by "Hey Kuv": the toast shows the action's progress (its text
#                 drawn, no outcome mark), then its completion (the green mark), always with the
#                 desktop around the bubble, and hides itself afterwards.
# The screens go to SHOTS_DIR (by default a folder in the rig's, which goes with it).

set -uo pipefail

APP="${1:?usage: live_panels_test.sh APP DEV_SERVICES X_CLIENT [SHOTS_DIR]}"
SERVICES="${2:?usage: live_panels_test.sh APP DEV_SERVICES X_CLIENT [SHOTS_DIR]}"
X_CLIENT="${3:?usage: live_panels_test.sh APP DEV_SERVICES X_CLIENT [SHOTS_DIR]}"
SHOTS="${4:-$RIG_ROOT/live-panels}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BACKDROP="70,110,210" # a blue none of the panels' own colours is near

# shellcheck source=checks.sh
. "$HERE/checks.sh"
# shellcheck source=app_session.sh
. "$HERE/app_session.sh"
session_own_network "$0" "$@"

case_name="setup"
mkdir -p "$SHOTS"
rm -f "$SHOTS"/*.png
compositor_pid=""
backdrop_pid=""

cleanup() {
  session_cleanup
  if [ -n "$backdrop_pid" ]; then
    exec 8>&-
    wait_for 5 sh -c "! kill -0 $backdrop_pid 2>/dev/null" || kill -KILL "$backdrop_pid" 2>/dev/null
  fi
  session_stop_pid "$compositor_pid"
}
trap cleanup EXIT

give_up() {
  session_dump
  note "$failures check(s) failed"
  exit 1
}

# ---- the desktop -------------------------------------------------------------------------------

start_desktop() {
  xcompmgr -n >"$session_dir/xcompmgr.out" 2>&1 &
  compositor_pid=$!
  exec 8> >(exec /usr/bin/python3 "$HERE/panel_shots.py" backdrop "$BACKDROP" >"$session_dir/backdrop.out" 2>&1)
  backdrop_pid=$!
  if ! wait_for 20 grep -qx ready "$session_dir/backdrop.out"; then
    fail "the desktop backdrop was not drawn"
    cat "$session_dir/backdrop.out"
    return 1
  fi
  if ! kill -0 "$compositor_pid" 2>/dev/null; then
    fail "the compositing manager did not start: $(cat "$session_dir/xcompmgr.out")"
    return 1
  fi
}

# Saves the screen as SHOTS/NAME.png.
shoot() {
  local path="$SHOTS/$1.png"
  echo "$path" >&8
  wait_for 10 grep -qxF "saved $path" "$session_dir/backdrop.out" || fail "the screen was not saved as $1"
}

geometry() {
  printf '%s %s %s %s' "$(window_field "$1" "Absolute upper-left X")" "$(window_field "$1" "Absolute upper-left Y")" \
    "$(window_field "$1" Width)" "$(window_field "$1" Height)"
}
shown() {
  local id
  id="$(session_window "$1")" && is_mapped "$id"
}
hidden() { ! shown "$1"; }

# Measures the window at GEOMETRY ("x y width height") on the screen NAME (see panel_shots.py)
# into $measured.
measured=""
measure() {
  # shellcheck disable=SC2086 # the geometry is four numbers
  measured="$(/usr/bin/python3 "$HERE/panel_shots.py" measure "$SHOTS/$2.png" $1 "$BACKDROP")"
}
# A field of $measured: `value bars` gives "[2, 3, 3, 2]".
value() { /usr/bin/python3 -c 'import json,sys; print(json.dumps(json.loads(sys.argv[1])[sys.argv[2]]))' "$measured" "$1"; }
bars_count() { /usr/bin/python3 -c 'import json,sys; print(len(json.loads(sys.argv[1])))' "$(value bars)"; }
tallest() { /usr/bin/python3 -c 'import json,sys; print(max(json.loads(sys.argv[1]) or [0]))' "$(value bars)"; }

# The panel shows the desktop around its bubble and paints its bubble.
check_clear_around() {
  local what="$1" probe="$2"
  if [ "$(value corners_clear)" = true ] && [ "$(value border_clear)" = true ]; then
    pass "$what: the desktop shows around the bubble"
  else
    fail "$what: the window paints outside its bubble ($measured)"
  fi
  [ "$(value "$probe")" = true ] || fail "$what: no black bubble ($measured)"
}

# ---- the dictation -----------------------------------------------------------------------------

transcribing_started() { session_count_above "[FLOW] State transition VALID: Stopping -> Transcribing" "$1"; }
transcription_done() { session_count_above "[FLOW] Completed transcription flow" "$1"; }

dictation() {
  local sentence="$1" pill width height started transcribing finished
  case_name="dictation"
  session_start_client || return 1
  started="$(session_count "✅ Recording started successfully")"
  xdotool key "$SHORTCUT"
  if ! wait_for 10 session_count_above "✅ Recording started successfully" "$started" || ! wait_for 10 shown pill; then
    fail "the shortcut did not show the pill for a recording"
    return 1
  fi
  pill="$(geometry "$(session_window pill)")"
  read -r _ _ width height <<<"$pill"
  [ "$width x $height" = "120 x 50" ] || fail "the pill is $width x $height, not 120 x 50"

  sleep 1
  shoot pill-listening-quiet
  measure "$pill" pill-listening-quiet
  check_clear_around "listening in silence" dark_above_middle
  local quiet
  quiet="$(tallest)"
  if [ "$(bars_count)" = 4 ] && [ "$quiet" -le 6 ]; then
    pass "listening in silence: four still dots $(value bars)"
  else
    fail "listening in silence: not four still dots $(value bars)"
  fi

  # Several moments of the sentence: the level rises and falls between words. Only the screens
  # are saved while it plays; the recording ends soon after it, before the recorder's own stop
  # after three seconds of silence.
  session_speak "$sentence" &
  local speaker=$! shots=0 i best=0 best_shot="" painted=0
  sleep 0.3
  while kill -0 "$speaker" 2>/dev/null && [ "$shots" -lt 12 ]; do
    shots=$((shots + 1))
    shoot "pill-speaking-$shots"
    sleep 0.25
  done
  wait "$speaker"
  sleep 0.3
  transcribing="$(session_count "[FLOW] State transition VALID: Stopping -> Transcribing")"
  finished="$(session_count "[FLOW] Completed transcription flow")"
  xdotool key "$SHORTCUT"
  if wait_for 10 transcribing_started "$transcribing"; then
    sleep 0.15 # the state change reaching the page
    shoot pill-transcribing
    if transcription_done "$finished"; then
      fail "transcribing: the transcription had ended before the screen was saved"
    else
      measure "$pill" pill-transcribing
      check_clear_around "transcribing" dark_above_middle
      if [ "$(bars_count)" = 4 ] && [ "$(tallest)" -le 6 ]; then
        pass "transcribing: four still dots $(value bars)"
      else
        fail "transcribing: not four still dots $(value bars)"
      fi
    fi
  else
    fail "the second press did not end the recording"
  fi

  for i in $(seq "$shots"); do
    measure "$pill" "pill-speaking-$i"
    if [ "$(bars_count)" = 4 ] && [ "$(tallest)" -gt "$best" ]; then
      best="$(tallest)"
      best_shot="pill-speaking-$i $(value bars)"
    fi
    if [ "$(value corners_clear)" != true ] || [ "$(value border_clear)" != true ]; then
      [ "$painted" = 1 ] || fail "speaking (pill-speaking-$i and maybe later): the window paints outside its bubble ($measured)"
      painted=1
    fi
  done
  if [ "$best" -ge $((quiet + 3)) ]; then
    pass "speaking: the four bars grow with the voice (tallest $best px against $quiet at rest, $best_shot)"
  else
    fail "speaking: the bars did not grow with the voice (tallest $best px against $quiet at rest)"
  fi

  if wait_for 60 sh -c "grep -q '^text:.' '$session_dir/client.out'"; then
    pass "the words arrived: \"$(session_entry_text)\""
  else
    fail "no words arrived in the entry for \"$sentence\""
  fi
  wait_for 10 hidden pill && pass "the pill went away after the dictation" || fail "the pill stayed after the dictation"
  session_stop_client
}

# ---- the voice action --------------------------------------------------------------------------

action_complete() { session_count_above "[ACTION] Emitted action-complete event: " "$1"; }

voice_action() {
  local sentence="$1" toast width height started completed i progress_seen=0 painted=0
  case_name="voice action"
  session_start_client || return 1
  started="$(session_count "✅ Recording started successfully")"
  completed="$(session_count "[ACTION] Emitted action-complete event: ")"
  xdotool key "$SHORTCUT"
  if ! wait_for 10 session_count_above "✅ Recording started successfully" "$started"; then
    fail "the shortcut did not start a recording"
    return 1
  fi
  sleep 0.5
  session_speak "$sentence"
  sleep 0.5
  xdotool key "$SHORTCUT"
  if ! wait_for 60 shown toast; then
    fail "the toast was not shown for the voice action"
    return 1
  fi
  toast="$(geometry "$(session_window toast)")"
  read -r _ _ width height <<<"$toast"
  [ "$width x $height" = "400 x 48" ] || fail "the toast is $width x $height, not 400 x 48"

  # The stand-in paces its events, so the action is under way for a few seconds.
  for i in 1 2 3 4 5 6 7 8 9 10; do
    action_complete "$completed" && break
    sleep 0.3
    shoot "toast-progress-$i"
    action_complete "$completed" && break # the picture may show the outcome already
    measure "$toast" "toast-progress-$i"
    if [ "$(value corners_clear)" != true ] || [ "$(value border_clear)" != true ]; then
      [ "$painted" = 1 ] || fail "in progress (toast-progress-$i and maybe later): the window paints outside its bubble ($measured)"
      painted=1
    fi
    if [ "$(value dark_near_top)" = true ] && [ "$(value bright)" -gt 100 ] && [ "$(value green)" = 0 ] &&
      [ "$(value red)" = 0 ]; then
      progress_seen=$((progress_seen + 1))
      [ "$progress_seen" = 1 ] &&
        pass "in progress: the bubble with its text ($(value bright) bright pixels), no outcome mark (toast-progress-$i)"
    fi
  done
  [ "$progress_seen" -gt 0 ] || fail "no screen showed the action in progress with its text"

  if ! wait_for 60 action_complete "$completed"; then
    fail "no action-complete event for \"$sentence\""
    return 1
  fi
  sleep 0.4
  shoot toast-complete
  measure "$toast" toast-complete
  # The answer may wrap to a second line, and the bubble is then as tall as the window.
  if [ "$(value corners_clear)" = true ] && [ "$(value sides_clear)" = true ]; then
    pass "complete: the desktop shows around the bubble"
  else
    fail "complete: the window paints outside its bubble ($measured)"
  fi
  [ "$(value dark_near_top)" = true ] || fail "complete: no black bubble ($measured)"
  if [ "$(value green)" -gt 15 ] && [ "$(value bright)" -gt 100 ]; then
    pass "complete: the green mark ($(value green) pixels) and the answer's text ($(value bright) bright pixels)"
  else
    fail "complete: no green mark or no text ($measured)"
  fi
  wait_for 15 hidden toast && pass "the toast went away after the action" || fail "the toast stayed after the action"
  [ -z "$(session_entry_text)" ] || fail "the voice action typed \"$(session_entry_text)\" into the entry"
  session_stop_client
}

start_desktop || give_up
session_start_services --orchestration-pause-ms=700 || give_up
session_start_app '{"onboarding_completed":true,"recording_mode":"toggle"}' || give_up
case_name="sign-in"
session_sign_in || give_up
pass "signed in through the workspace page"
shoot signed-in

dictation "please send the quarterly report to the whole team before noon tomorrow"
voice_action "hey kuv, remind me to call mom"
case_name="end"
shoot after

if [ "$failures" -gt 0 ]; then
  give_up
fi
note "all checks passed"
