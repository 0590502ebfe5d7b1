#!/usr/bin/env bash
# The README's run command on a machine that has nothing of a desktop: no display, no session
# bus, no sound server. Runs inside rig.sh (for the throw-away home and the clean-up), but hides
# the rig's display and bus from the command, which must bring up its own.
#
# Usage: run_command_test.sh SOURCE_DIR BUILD_DIR PATH/TO/desktop_x_client
#   runs SOURCE_DIR/scripts/run --no-build --build-dir=BUILD_DIR
#
# Checks: on the command's virtual display a window manager and a compositor run; its sound
# server lists the virtual microphone and the app finds it; the wizard is the active window and
# no update dialog is up; the wizard is gone through from the keyboard; after a sign-in on the
# workspace stand-in a sentence spoken into the virtual microphone arrives in another X client's
# entry; the terminal shows the addresses, the log path and how to stop, and no info record.
#
# The development build reaches the stand-ins on fixed ports. As root the test runs in a network
# namespace of its own, so it never meets another copy of them.

set -uo pipefail

SOURCE_DIR="$(cd "${1:?usage: run_command_test.sh SOURCE_DIR BUILD_DIR X_CLIENT}" && pwd)"
BUILD_DIR="$(cd "${2:?usage: run_command_test.sh SOURCE_DIR BUILD_DIR X_CLIENT}" && pwd)"
X_CLIENT="${3:?usage: run_command_test.sh SOURCE_DIR BUILD_DIR X_CLIENT}"
SHORTCUT="ctrl+shift+space" # the default CommandOrControl+Shift+Space
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# The command's X server starts in that namespace, where every display number is free, and would
# replace the socket file of another server's display in the machine's /tmp/.X11-unix (the
# clients of that display in a namespace of their own would then reach this one): it gets a
# folder of its own there.
if [ "${E2E_OWN_NETWORK:-0}" != 1 ] && [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
  export E2E_OWN_NETWORK=1
  if unshare --net --mount true 2>/dev/null; then
    exec unshare --net --mount --propagation private -- bash -c \
      'ip link set lo up && mount -t tmpfs -o mode=1777 x11-sockets /tmp/.X11-unix && exec "$0" "$@"' "$0" "$@"
  fi
  exec unshare --net -- bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

# shellcheck source=checks.sh
. "$HERE/checks.sh"

dir="$RIG_ROOT/run-command"
mkdir -p "$dir"
out="$dir/terminal.out"
run_pid=""
client_pid=""

stop_client() {
  if [ -n "$client_pid" ]; then
    exec 7>&-
    wait_for 5 sh -c "! kill -0 $client_pid 2>/dev/null" || kill -KILL "$client_pid" 2>/dev/null
    client_pid=""
  fi
}
cleanup() {
  stop_client
  if [ -n "$run_pid" ]; then
    kill -TERM "$run_pid" 2>/dev/null
    wait_for 20 sh -c "! kill -0 $run_pid 2>/dev/null" || kill -KILL "$run_pid" 2>/dev/null
    wait "$run_pid" 2>/dev/null
  fi
}
trap cleanup EXIT

# What the terminal said after a marker text, on the same line.
said() { sed -n "s|.*$1||p" "$out" | head -n 1; }

case_name="start"
(
  unset DISPLAY DBUS_SESSION_BUS_ADDRESS PULSE_SERVER PULSE_RUNTIME_PATH
  exec bash "$SOURCE_DIR/scripts/run" --no-build --build-dir="$BUILD_DIR"
) >"$out" 2>&1 &
run_pid=$!
if ! wait_for 90 grep -qx "Stop with Ctrl+C." "$out"; then
  fail "the run command did not get to \"Stop with Ctrl+C.\""
  cat "$out"
  exit 1
fi
pass "the run command is up"

DISPLAY="$(sed -n 's/.*the app runs on the virtual display \(:[0-9]*\) .*/\1/p' "$out" | head -n 1)"
PULSE_SERVER="$(sed -n 's/.*PULSE_SERVER=\([^ ]*\) paplay.*/\1/p' "$out" | head -n 1)"
app_log="$(said 'Application log: ')"
export DISPLAY PULSE_SERVER
[ -n "$DISPLAY" ] || { fail "the terminal names no virtual display"; cat "$out"; exit 1; }
[ -n "$PULSE_SERVER" ] || { fail "the terminal names no private sound server"; cat "$out"; exit 1; }

log() { cat "$app_log" 2>/dev/null; }
# grep reads the file itself: a `cat | grep -q` pipe reads as "not found" under pipefail when grep
# stops at a match and the writer dies of SIGPIPE.
logged() { grep -qF -- "$1" "$app_log" 2>/dev/null; }
count() { log | grep -cF -- "$1"; }

case_name="desktop"
# In a network namespace of its own the command's server must not have its socket file in the
# machine's /tmp/.X11-unix, which the rig (outside this test's namespaces) sees.
number="${DISPLAY#*:}"
number="${number%%.*}"
own_socket="$(stat -c '%d:%i' "/tmp/.X11-unix/X$number" 2>/dev/null)"
machine_socket="$(nsenter --mount="/proc/$PPID/ns/mnt" -- stat -c '%d:%i' "/tmp/.X11-unix/X$number" 2>/dev/null)"
if [ "${E2E_OWN_NETWORK:-0}" != 1 ]; then
  note "no network namespace of its own: the display's socket file is the machine's"
elif [ -n "$own_socket" ] && [ "$own_socket" != "$machine_socket" ]; then
  pass "the virtual display's socket file is the test's own, not in the machine's /tmp/.X11-unix"
else
  fail "the virtual display $DISPLAY has its socket file ($own_socket) in the machine's /tmp/.X11-unix"
fi
wm_name() {
  local id
  id="$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | sed -n 's/.*# \(0x[0-9a-f]*\).*/\1/p')"
  [ -n "$id" ] && xprop -id "$id" _NET_WM_NAME 2>/dev/null | sed -n 's/.* = "\(.*\)"/\1/p'
}
if wait_for 20 sh -c '[ -n "$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -o "0x[0-9a-f]*")" ]'; then
  pass "a window manager runs: $(wm_name)"
else
  fail "no window manager on $DISPLAY"
fi
composited() {
  /usr/bin/python3 -c 'import gi, sys
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
sys.exit(0 if Gdk.Screen.get_default().is_composited() else 1)' 2>/dev/null
}
if wait_for 20 composited; then pass "a compositor runs"; else fail "no compositor on $DISPLAY"; fi

case_name="microphone"
if pactl list short sources 2>/dev/null | grep -q $'\twexlor_mic\t'; then
  pass "the sound server lists the virtual microphone wexlor_mic"
else
  fail "no virtual microphone: $(pactl list short sources 2>&1)"
fi
if wait_for 30 logged "Microphone permission is authorized"; then
  pass "the app finds a microphone"
else
  fail "the app finds no microphone"
fi

case_name="wizard"
window_role() { xprop -id "$1" WM_WINDOW_ROLE 2>/dev/null | sed -n 's/.* = "\(.*\)"/\1/p'; }
active_role() {
  local id
  id="$(xdotool getactivewindow 2>/dev/null)" || return 1
  window_role "$id"
}
if wait_for 60 sh -c "[ \"\$(xprop -id \"\$(xdotool getactivewindow 2>/dev/null)\" WM_WINDOW_ROLE 2>/dev/null | sed -n 's/.* = \"\\(.*\\)\"/\\1/p')\" = onboarding ]"; then
  pass "the wizard is the active window"
else
  fail "the active window is \"$(active_role)\", not the wizard"
fi
wizard="$(xdotool getactivewindow 2>/dev/null)"
import -window root "$dir/first-screen.png" 2>/dev/null
visible_roles() {
  local id
  for id in $(xdotool search --onlyvisible --name '.*' 2>/dev/null); do window_role "$id"; done
}
if visible_roles | grep -qx dashboard; then
  fail "the dashboard (with its update dialog) is up at the first start"
else
  pass "no dashboard and no update dialog at the first start"
fi

# From the keyboard alone: "Get Started", then "Continue" with the default shortcut (the
# recorder's change button, Back, Continue), then "Go to dashboard".
sleep 2
xdotool windowfocus --sync "$wizard" 2>/dev/null
xdotool key --delay 200 Tab Return
sleep 1
xdotool key --delay 200 Tab Tab Tab Return
sleep 2
xdotool key --delay 200 Tab Return
if wait_for 20 sh -c "! xdotool search --onlyvisible --name '^Wexlor Setup\$' >/dev/null 2>&1"; then
  pass "the keyboard took the wizard through to the dashboard"
else
  fail "the wizard is still up after the keyboard went through it"
fi

case_name="sign-in"
main_window() {
  local id
  for id in $(xdotool search --onlyvisible --name '.*' 2>/dev/null); do
    [ "$(window_role "$id")" = main ] && { printf '%s\n' "$id"; return 0; }
  done
  return 1
}
signed_in() { logged "[MCP] Credentials stored successfully"; }
if main="$(wait_for 30 main_window && main_window)"; then
  deadline=$((SECONDS + 60))
  sleep 2
  until signed_in || [ "$SECONDS" -ge "$deadline" ]; do
    xdotool windowactivate --sync "$main" 2>/dev/null || xdotool windowfocus "$main" 2>/dev/null
    sleep 0.3
    xdotool key Tab ctrl+a
    xdotool type --delay 30 "Ada Lovelace"
    xdotool key Return
    wait_for 3 signed_in
  done
  if signed_in; then pass "signed in on the workspace stand-in"; else fail "the workspace page did not sign in"; fi
else
  fail "no main window after the wizard"
fi

case_name="dictation"
sentence="please send the report to the team before noon"
: >"$dir/client.out"
exec 7> >(exec "$X_CLIENT" entry >"$dir/client.out" 2>&1)
client_pid=$!
entry_text() { sed -n 's/^text://p' "$dir/client.out" | tail -n 1; }
if wait_for 15 grep -qx ready "$dir/client.out"; then
  started="$(count "✅ Recording started successfully")"
  xdotool key "$SHORTCUT"
  if wait_for 10 sh -c "[ \"\$(cat '$app_log' | grep -cF '✅ Recording started successfully')\" -gt $started ]"; then
    flite -voice rms -t "$sentence" -o "$dir/speech.wav" && paplay -d wexlor_speaker "$dir/speech.wav"
    sleep 0.5
    xdotool key "$SHORTCUT"
    heard() { within_rate "$(word_error_rate "$sentence" "$(entry_text)")" 0.2; }
    if wait_for 60 heard; then
      pass "typed \"$(entry_text)\" for \"$sentence\""
    else
      fail "the entry holds \"$(entry_text)\" for \"$sentence\""
    fi
  else
    fail "the shortcut did not start a recording"
  fi
else
  fail "the other X client's entry did not get the focus"
fi
stop_client

case_name="terminal"
for wanted in "workspace: http://app.wexlor.localhost:8790" "speech-to-text: http://127.0.0.1:8791" \
  "Application log: $app_log" "Stop with Ctrl+C."; do
  if grep -qF -- "$wanted" "$out"; then pass "shows \"$wanted\""; else fail "does not show \"$wanted\""; fi
done
if grep -E '^\[[0-9-]+\]\[[0-9:]+\]\[[^]]*\]\[(INFO|DEBUG|TRACE)\] ' "$out" >"$dir/info-records"; then
  fail "the terminal shows $(wc -l <"$dir/info-records") info records, the first: $(head -n 1 "$dir/info-records")"
else
  pass "no info record in the terminal (the log file holds $(count '][INFO]'))"
fi
if grep -qF "No .env file found" "$out"; then fail "the terminal shows the .env search"; fi
if [ "$(count '][INFO]')" -gt 0 ]; then :; else fail "the log file holds no info record"; fi

if [ "$failures" -gt 0 ]; then
  note "---- terminal"
  cat "$out"
  note "---- day log (tail)"
  log | tail -n 40
  note "$failures check(s) failed"
  exit 1
fi
note "all checks passed"
