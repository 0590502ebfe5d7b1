# The real application's tray item and windows as desktop test scripts see them, inside rig.sh.
# Sourced after checks.sh:
#   . "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
#   . "$(dirname "${BASH_SOURCE[0]}")/app_tray.sh"
#
#   tray_start_watcher WATCHER DIR  a status-notifier host (fake_status_watcher.py) that clicks on
#                                   demand; its report and log go to DIR
#   tray_items_at_least N           N tray items have registered since the watcher started
#   tray_service                    the bus name of the item the watcher read last
#   tray_read_other_than NAME       the watcher has read an item other than NAME
#   tray_click LABEL                clicks the menu item LABEL of the item that registered last
#   tray_menu_whole                 the last item's menu has its fixed items
#   window_of PID ROLE              the mapped window of that process whose WM_WINDOW_ROLE (the
#                                   window's label) is ROLE
#   tray_stop_watcher

tray_report=""
tray_watcher_pid=""

tray_start_watcher() {
  local watcher="$1" dir="$2"
  mkdir -p "$dir"
  tray_report="$dir/watcher.json"
  export WATCHER_CLICK_FILE="$dir/click"
  /usr/bin/python3 "$watcher" "$tray_report" >"$dir/watcher.log" 2>&1 &
  tray_watcher_pid=$!
  wait_for 10 [ -e "$tray_report.ready" ] || { fail "the watcher did not take its name: $(cat "$dir/watcher.log")"; return 1; }
}

tray_stop_watcher() {
  [ -n "$tray_watcher_pid" ] || return 0
  kill "$tray_watcher_pid" 2>/dev/null
  wait "$tray_watcher_pid" 2>/dev/null
  tray_watcher_pid=""
}

tray_items() { [ -e "$tray_report.items" ] && wc -l <"$tray_report.items" || echo 0; }
tray_items_at_least() { [ "$(tray_items)" -ge "$1" ]; }
tray_service() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["service"])' "$tray_report" 2>/dev/null; }
tray_read_other_than() { local now; now=$(tray_service) && [ -n "$now" ] && [ "$now" != "$1" ]; }
tray_click() { printf '%s' "$1" >"$WATCHER_CLICK_FILE"; wait_for 10 [ ! -e "$WATCHER_CLICK_FILE" ]; }

tray_menu_whole() {
  /usr/bin/python3 - "$tray_report" <<'PY'
import json, sys
labels = [n["props"].get("label") for n in json.load(open(sys.argv[1]))["menu"]["children"]]
want = ["Open Wexlor", "App Dashboard", "Check for Updates", "Quit Wexlor"]
sys.exit(0 if all(w in labels for w in want) else 1)
PY
}

window_of() {
  local pid="$1" role="$2" id
  for id in $(xdotool search --pid "$pid" 2>/dev/null); do
    if xprop -id "$id" WM_WINDOW_ROLE 2>/dev/null | grep -qx "WM_WINDOW_ROLE(STRING) = \"$role\"" &&
      xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then
      printf '%s\n' "$id"
      return 0
    fi
  done
  return 1
}
