#!/usr/bin/env bash
# A first start of the real application with a fresh home, through the onboarding wizard to the
# workspace window. Runs inside rig.sh.
#
# Usage: first_start_test.sh PATH/TO/wexlor-app BUTTONS_JSON FAKE_NOTIFICATION_DAEMON
#   BUTTONS_JSON: where the wizard's buttons are at 900 x 700 (written by wizard_layout.py from
#   the same pages in the same web engine), so the test clicks like a user would.
#
# FIRST_START_APP_PRELOAD: a library preloaded into the application only (the test command
# gives one that holds back the thread logging the wizard's close; see support/).
#
# Checks: the wizard window comes up; a shortcut typed into the recorder with xdotool and
# "Continue" register it for real (the next press through XTest reaches the shortcut handler)
# and store it with onboarding_completed; "Go to dashboard" closes the wizard, shows `main`, and
# the welcome notification reaches the notification daemon on the session bus.

set -uo pipefail

APP="${1:?usage: first_start_test.sh APP BUTTONS_JSON DAEMON}"
BUTTONS="${2:?}"
DAEMON="${3:?}"
IDENTIFIER="com.wexlor.desktop"
WAIT_S="${FIRST_START_WAIT_S:-30}"
SHORTCUT_KEYS="ctrl+alt+k"
SHORTCUT_TEXT="CommandOrControl+Alt+K"

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

app_dir="$RIG_ROOT/first-start"
mkdir -p "$app_dir/home" "$app_dir/data" "$app_dir/config" "$app_dir/cache"
store="$app_dir/data/$IDENTIFIER/settings"
notes="$app_dir/notifications.jsonl"

log_text() { cat "$app_dir"/data/"$IDENTIFIER"/logs/*.log 2>/dev/null; }
# grep reads the files itself: a `cat | grep -q` pipe reads as "not found" under pipefail when grep
# stops at a match and the writer dies of SIGPIPE.
logged() { grep -qF -- "$1" "$app_dir"/data/"$IDENTIFIER"/logs/*.log 2>/dev/null; }

# The stand-in notification daemon, kept alive by an open pipe on its standard input.
mkfifo "$app_dir/daemon.in"
/usr/bin/python3 "$DAEMON" <"$app_dir/daemon.in" >"$notes" 2>"$app_dir/daemon.err" &
daemon_pid=$!
exec 7>"$app_dir/daemon.in"
wait_for 10 grep -qx ready "$notes" || fail "the notification daemon did not come up: $(cat "$app_dir/daemon.err")"

# A crash leaves its core in the home folder, for the backtraces at the end.
(
  cd "$app_dir/home" || exit 127
  ulimit -c unlimited 2>/dev/null
  HOME="$app_dir/home" XDG_DATA_HOME="$app_dir/data" XDG_CONFIG_HOME="$app_dir/config" \
    XDG_CACHE_HOME="$app_dir/cache" LD_PRELOAD="${FIRST_START_APP_PRELOAD:-}" exec "$APP"
) >"$app_dir/stdout.log" 2>"$app_dir/stderr.log" &
app_pid=$!

wizard_mapped() {
  wizard=$(find_window "Wexlor Setup" onboarding) && is_mapped "$wizard"
}
wizard_gone() { ! wizard_mapped; }
main_mapped() {
  local id
  for id in $(xdotool search --pid "$app_pid" 2>/dev/null); do
    if xprop -id "$id" WM_WINDOW_ROLE 2>/dev/null | grep -qx 'WM_WINDOW_ROLE(STRING) = "main"' && is_mapped "$id"; then
      return 0
    fi
  done
  return 1
}

# Clicks a button of a wizard step, by its name in the buttons file.
click() {
  local step="$1" name="$2" at x y
  at=$(/usr/bin/python3 -c 'import json,sys; print(*json.load(open(sys.argv[1]))[sys.argv[2]][sys.argv[3]])' \
    "$BUTTONS" "linux-900x700-$step" "$name") || {
    fail "no position for \"$name\" on $step"
    return 1
  }
  read -r x y <<<"$at"
  xdotool mousemove "$((origin_x + x))" "$((origin_y + y))" click 1
  sleep 0.7  # the next step's entry animation
}

# With FIRST_START_SHOTS set to a folder, the screen is saved there at each step (for a look
# when a step fails).
shot() {
  [ -n "${FIRST_START_SHOTS:-}" ] || return 0
  mkdir -p "$FIRST_START_SHOTS"
  /usr/bin/python3 - "$FIRST_START_SHOTS/$1.png" <<'PY'
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
root = Gdk.get_default_root_window()
Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(sys.argv[1], "png", [], [])
PY
}

stored() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2]))' "$store" "$1" 2>/dev/null; }
stored_as() { [ "$(stored "$1")" = "$2" ]; }

finish() {
  stop_app "$app_pid" "$APP" "$app_dir/home"
  exec 7>&-
  wait "$daemon_pid" 2>/dev/null
  if [ "$failures" -gt 0 ]; then
    note "--- app log"; log_text | tail -n 60
    note "--- stderr"; tail -n 30 "$app_dir/stderr.log"
  fi
  exit $((failures > 0))
}

if ! wait_for "$WAIT_S" wizard_mapped; then
  fail "the onboarding window did not come up"
  finish
fi
pass "the onboarding window is shown"
origin_x=$(window_field "$wizard" "Absolute upper-left X")
origin_y=$(window_field "$wizard" "Absolute upper-left Y")
[ "$(window_field "$wizard" Width)" = 900 ] && [ "$(window_field "$wizard" Height)" = 700 ] ||
  fail "the wizard is not 900 x 700"
# The page has loaded once its permission hooks asked their first question.
wait_for "$WAIT_S" logged "Checking accessibility permissions for keyboard simulation" ||
  fail "the wizard page did not load"
sleep 1

shot 1-welcome
click welcome "Get Started"
shot 2-features
click features "Change hotkey"
xdotool key --delay 80 "$SHORTCUT_KEYS"
sleep 0.3
shot 3-recorded
click features-recording "Save hotkey"
shot 4-saved
click features "Continue"
shot 5-continued
if wait_for 10 logged "Successfully registered hotkey: $SHORTCUT_TEXT"; then
  pass "the recorded shortcut is registered"
else
  fail "no registration of $SHORTCUT_TEXT"
fi
wait_for 5 stored_as hotkey "$SHORTCUT_TEXT" || fail "hotkey stored as \"$(stored hotkey)\""
wait_for 5 stored_as onboarding_completed True || fail "onboarding_completed not stored"

click success "Go to dashboard"
shot 6-finished
wait_for 10 wizard_gone && pass "the wizard closed" || fail "the wizard is still shown"
wait_for 10 main_mapped && pass "main is shown" || fail "main is not shown"
if wait_for 10 grep -qF '"title": "Wexlor is ready!"' "$notes"; then
  grep -qF "\"body\": \"You'll receive notifications here.\"" "$notes" && pass "the welcome notification arrived" ||
    fail "the welcome notification has another body: $(cat "$notes")"
  # Run from the build folder, nothing is installed beside the program: the icon goes by its name.
  grep -qF '"icon": "com.wexlor.desktop"' "$notes" && pass "the notification carries the application's icon" ||
    fail "the notification names another icon: $(cat "$notes")"
else
  fail "no welcome notification reached the daemon: $(cat "$notes")"
fi

# The registered shortcut works: a press through XTest reaches the handler.
xdotool key --delay 80 "$SHORTCUT_KEYS"
if wait_for 10 logged "Toggle: Starting recording via hotkey"; then
  pass "the shortcut reaches the handler"
else
  fail "the shortcut press did not reach the handler"
fi

finish
