#!/usr/bin/env bash
# The real application's tray menu as a status-notifier host sees it over the session bus.
# Runs inside rig.sh with RIG_PULSEAUDIO=1 (the rig's virtual microphone is an input device).
#
# Usage: tray_menu_test.sh PATH/TO/wexlor-app PATH/TO/fake_status_watcher.py
#
# For each case a stand-in watcher owns the StatusNotifierWatcher name before the application
# starts; when the application's item registers, the watcher reads the dbusmenu layout and clicks
# "Quit Wexlor" through the menu's Event method, as a panel does. Checked: the items, their order,
# the check marks, both submenus greyed out for a signed-out user, that the click's call gets its
# answer although the click ends the process, and that the process ends with status 0.

set -uo pipefail

APP="${1:?usage: tray_menu_test.sh APP WATCHER}"
WATCHER="${2:?usage: tray_menu_test.sh APP WATCHER}"
IDENTIFIER="com.wexlor.desktop"
WAIT_S="${TRAY_WAIT_S:-30}"

case_name=""
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

# run_case NAME SETTINGS_JSON EXPECTED_MICROPHONE_TITLE EXPECT_DEFAULT_CHECKED EXPECTED_MODE_CHECKS
#   EXPECTED_MODE_CHECKS: toggle-state of "Toggle" and "Push-to-Talk", e.g. "1 0".
run_case() {
  case_name="$1"
  local settings="$2" mic_title="$3" default_checked="$4" mode_checks="$5"
  local dir="$RIG_ROOT/$case_name"
  mkdir -p "$dir/home" "$dir/data/$IDENTIFIER" "$dir/config" "$dir/cache"
  if [ -n "$settings" ]; then printf '%s' "$settings" >"$dir/data/$IDENTIFIER/settings"; fi

  local report="$dir/watcher.json"
  /usr/bin/python3 "$WATCHER" "$report" "Quit Wexlor" >"$dir/watcher.log" 2>&1 &
  local watcher_pid=$!
  if ! wait_for 10 [ -e "$report.ready" ]; then
    fail "the watcher did not take its name: $(cat "$dir/watcher.log")"
    kill "$watcher_pid" 2>/dev/null
    wait "$watcher_pid" 2>/dev/null
    return
  fi

  (
    cd "$dir/home" || exit 127
    HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
      XDG_CACHE_HOME="$dir/cache" exec "$APP"
  ) >"$dir/stdout.log" 2>"$dir/stderr.log" &
  local app_pid=$!

  if wait_for "$WAIT_S" sh -c "! kill -0 $app_pid 2>/dev/null"; then
    wait "$app_pid"
    local status=$?
    if [ "$status" -eq 0 ]; then pass "\"Quit Wexlor\" clicked over D-Bus ends the process with status 0"; else fail "exit status $status after the click"; fi
  else
    fail "the process still runs ${WAIT_S}s after start (the click did not reach it)"
    kill -TERM "$app_pid" 2>/dev/null
    wait "$app_pid" 2>/dev/null
  fi
  kill "$watcher_pid" 2>/dev/null
  wait "$watcher_pid" 2>/dev/null

  if [ ! -s "$report" ]; then
    fail "the watcher saw no item: $(cat "$dir/watcher.log")"
  elif /usr/bin/python3 - "$report" "$mic_title" "$default_checked" "$mode_checks" <<'PY'; then
import json
import sys

report = json.load(open(sys.argv[1]))
mic_title, default_checked = sys.argv[2], int(sys.argv[3])
toggle_state, push_state = (int(v) for v in sys.argv[4].split())
problems = []


def expect(what, got, want):
    if got != want:
        problems.append(f"{what}: {got!r}, want {want!r}")


def enabled(node):
    # dbusmenu leaves "enabled" out when it is true.
    return node["props"].get("enabled", True)


top = report["menu"]["children"]
kinds = [n["props"].get("type", "standard") for n in top]
labels = [n["props"].get("label") for n in top]
expect("top-level kinds", kinds, ["standard", "standard", "separator", "standard", "standard", "standard",
                                  "separator", "standard"])
expect("top-level labels", labels, [mic_title, "Recording Mode", None, "Open Wexlor", "App Dashboard",
                                    "Check for Updates", None, "Quit Wexlor"])
if len(top) == 8:
    microphones, mode = top[0], top[1]
    for node in (microphones, mode):
        expect(f"{node['props'].get('label')} shown as a submenu", node["props"].get("children-display"), "submenu")
        expect(f"{node['props'].get('label')} enabled while signed out", enabled(node), False)
    for node in top[3:6] + top[7:]:
        expect(f"{node['props'].get('label')} enabled", enabled(node), True)
    mics = microphones["children"]
    if len(mics) < 2:
        problems.append(f"microphone items: {[m['props'].get('label') for m in mics]}, want System Default + devices")
    else:
        expect("first microphone item", mics[0]["props"].get("label"), "System Default")
        for m in mics:
            expect(f"{m['props'].get('label')} is a check item", m["props"].get("toggle-type"), "checkmark")
            expect(f"{m['props'].get('label')} enabled inside a greyed submenu", enabled(m), True)
        expect("System Default checked", mics[0]["props"].get("toggle-state"), default_checked)
        expect("device items checked", [m["props"].get("toggle-state") for m in mics[1:]], [0] * (len(mics) - 1))
    modes = mode["children"]
    expect("mode items", [m["props"].get("label") for m in modes], ["Toggle", "Push-to-Talk"])
    expect("mode items are check items", [m["props"].get("toggle-type") for m in modes], ["checkmark"] * 2)
    expect("mode check marks", [m["props"].get("toggle-state") for m in modes], [toggle_state, push_state])
    expect("mode items enabled", [enabled(m) for m in modes], [True, True])
expect("the clicked item", report.get("clicked"), top[7]["id"] if len(top) == 8 else None)
expect("the answer to the click", report.get("click_answer"), "answered")
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
PY
    pass "the menu layout, check marks and greyed submenus are as built; the click was answered"
  else
    fail "the layout differs (above); report: $(head -c 3000 "$report")"
  fi
  if [ "$failures" -gt 0 ]; then
    note "---- [$case_name] stderr (tail)"
    tail -n 20 "$dir/stderr.log"
  fi
}

[ -x "$APP" ] || { note "not an executable: $APP"; exit 2; }
require_rig

# A first start: nothing stored, so no microphone is selected and the mode is "toggle".
run_case first-start "" "Microphone: Default" 1 "1 0"
# A stored microphone that no device has keeps the title and checks nothing; push-to-talk is checked.
run_case stored-choices \
  '{"onboarding_completed":true,"selected_microphone":"Unplugged Headset","recording_mode":"push_to_talk"}' \
  "Microphone: Unplugged Headset" 0 "0 1"
# A stored mode the menu does not know leaves both mode items unchecked.
run_case unknown-mode '{"onboarding_completed":true,"recording_mode":"hands_free"}' "Microphone: Default" 1 "0 0"
# The answer to the Quit click leaves before the process ends on every run, not on most: a few
# more first starts click it again.
for run in 2 3 4; do
  run_case "first-start-$run" "" "Microphone: Default" 1 "1 0"
done

end_checks
