#!/usr/bin/env bash
# The whole update road on the real application with its tray, under tests/desktop/rig.sh:
# the 1.0.3 program installed into ~/.local among other software's files (its own data folder,
# $XDG_DATA_HOME, lies in that prefix too), a loopback update host (wexlor-dev-services) offering
# the next version, packed and signed with the build's development key by tools/pack_update.sh.
# The tray's "Check for Updates" is clicked over the session bus as a panel would
# (fake_status_watcher.py), the dashboard's dialog comes up, "Update Now" is pressed with the
# keyboard (xdotool), the package is downloaded, verified and installed, and the application
# restarts: the process runs the new version with its windows and a new tray item, every other
# file of the prefix is still there, the page's just-updated mark outlives the old image and the
# new page takes it (the greeting, once), and nothing of the old image's web engine is left.
#
# Usage: update_road_test.sh APP APP_NEXT NEXT_VERSION SERVICES WATCHER SIGNER KEY_DIR PACK_SCRIPT [SHOTS]
# SHOTS: a folder for screen pictures (the dashboard after the update, with its greeting).

set -uo pipefail

APP="${1:?usage}" APP_NEXT="${2:?usage}" NEXT="${3:?usage}" SERVICES="${4:?usage}" WATCHER="${5:?usage}"
SIGNER="${6:?usage}" KEY_DIR="${7:?usage}" PACK="${8:?usage}" SHOTS="${9:-}"
IDENTIFIER="com.wexlor.desktop"
case_name=""
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
. "$(dirname "${BASH_SOURCE[0]}")/app_tray.sh"

require_rig

prefix="$HOME/.local"
data="$XDG_DATA_HOME/$IDENTIFIER"
work="$RIG_ROOT/road"
mkdir -p "$work/host" "$prefix/bin" "$data"
day_log() { cat "$data"/logs/*.log 2>/dev/null; }

# Other software's files in the shared prefix, and the application's own data in it.
others=(bin/other-tool share/keyrings/login.keyring share/applications/other.desktop lib/libother.so.1)
for f in "${others[@]}"; do
  mkdir -p "$(dirname "$prefix/$f")"
  printf 'belongs to someone else: %s\n' "$f" >"$prefix/$f"
done
printf '%s' '{"onboarding_completed":true,"check_updates_automatically":false}' >"$data/settings"
cp "$APP" "$prefix/bin/wexlor-app"
# The installed layout: the sound module in the prefix's lib folder for the program.
module="$(dirname "$APP")/libwexlor-audio-pulse.so"
mkdir -p "$prefix/lib/wexlor-app" "$work/next/lib/wexlor-app"
cp "$module" "$prefix/lib/wexlor-app/"

# The update host first: the manifest names the package by the host's address.
"$SERVICES" --only=update-host --free-ports=yes --update-host-folder="$work/host" >"$work/services.out" 2>&1 &
services_pid=$!
first_pid=""
storage_watcher=""
cleanup() {
  tray_stop_watcher
  kill -TERM "$first_pid" 2>/dev/null
  kill "$services_pid" 2>/dev/null
  [ -n "$storage_watcher" ] && kill "$storage_watcher" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
wait_for 20 grep -q '^update-host: http://' "$work/services.out" || { cat "$work/services.out"; exit 1; }
host=$(sed -n 's/^update-host: \(http:[^ ]*\).*/\1/p' "$work/services.out" | head -n 1)
host="${host%/}"
mkdir -p "$work/next/bin"
cp "$APP_NEXT" "$work/next/bin/wexlor-app"
cp "$module" "$work/next/lib/wexlor-app/"
bash "$PACK" --tree "$work/next" --version "$NEXT" --key "$KEY_DIR/update.key" --base-url "$host" \
  --out "$work/host" --signer "$SIGNER" --notes "The next version" >/dev/null || { fail "packing failed"; exit 1; }

tray_start_watcher "$WATCHER" "$work" || exit 1

(
  cd "$HOME" || exit 127
  WEXLOR_UPDATE_ENDPOINT="$host/latest.json" exec "$prefix/bin/wexlor-app"
) >"$work/app.out" 2>"$work/app.err" &
first_pid=$!

running_pid() { pgrep -f "^$prefix/bin/wexlor-app" | head -n 1; }

if wait_for 60 tray_items_at_least 1 && wait_for 10 tray_read_other_than "" && wait_for 60 window_of "$first_pid" main >/dev/null; then
  first_service=$(tray_service)
  pass "1.0.3 runs with its tray and main window"
else
  fail "1.0.3 did not come up with its tray and main window"; tail -n 30 "$work/app.err"; exit 1
fi

# The dashboard page listens for the tray's check once it has loaded; click until the dialog's
# window comes up.
dashboard=""
for _ in 1 2 3 4 5 6; do
  tray_click "Check for Updates"
  if wait_for 10 window_of "$first_pid" dashboard >/dev/null; then dashboard=$(window_of "$first_pid" dashboard); break; fi
done
[ -n "$dashboard" ] && pass "\"Check for Updates\" in the tray brings the dashboard up" ||
  { fail "the dashboard did not come up after \"Check for Updates\""; tail -n 30 "$work/app.err"; exit 1; }
sleep 2  # the dialog's entry

# The page's just-updated mark lives in its local storage, which the web engine keeps in a
# database in the application's web data. A watcher beside the application reads it every 20 ms,
# together with the state of the web engine's processes that this (first) image started: what the
# mark held once they had ended is what the next image's page finds.
engine_pids() {
  local pid
  for pid in $(ps -o pid= --ppid "$first_pid" 2>/dev/null); do
    case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in */WebKit*) printf '%s\n' "$pid" ;; esac
  done
}
first_engine=$(engine_pids | tr '\n' ' ')
[ -n "$first_engine" ] || fail "no web engine process of the first image found"
# shellcheck disable=SC2086  # one argument per process id
/usr/bin/python3 - "$data/webview" "$work/storage.log" $first_engine <<'PY' &
import glob, os, sqlite3, sys, time
folder, out, pids = sys.argv[1], sys.argv[2], sys.argv[3:]
def mark():
    for db in glob.glob(os.path.join(folder, "**", "*.localstorage"), recursive=True):
        try:
            rows = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=0.01).execute(
                "SELECT value FROM ItemTable WHERE key = 'just_updated_version'").fetchall()
        except sqlite3.Error:
            continue
        for (value,) in rows:
            return value.decode("utf-16-le") if isinstance(value, bytes) else str(value)
    return "-"
def running(pid):  # a process that ended but was not reaped yet (a zombie) has ended
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
last = None
with open(out, "w", buffering=1) as log:
    while True:
        now = (mark(), sum(running(p) for p in pids))
        if now != last:
            log.write(f"mark={now[0]} first_engine_running={now[1]}\n")
            last = now
        time.sleep(0.02)
PY
storage_watcher=$!
# The mark as it stood once the first image's web engine had ended, and as it stands now.
mark_after_first_engine() { sed -n 's/^mark=\([^ ]*\) first_engine_running=0$/\1/p' "$work/storage.log" | head -n 1; }
mark_now() { tail -n 1 "$work/storage.log" | sed -n 's/^mark=\([^ ]*\) .*/\1/p'; }
first_engine_ended() { [ -n "$(mark_after_first_engine)" ]; }

# "Update Now": the dialog takes the focus on its first control; Shift+Tab goes round to the last,
# the button. Pressed until the install is on record (grep reads the logs itself: a pipe into grep -q
# reads as "not found" under pipefail when grep stops at a match and the writer dies of SIGPIPE).
installed() { grep -qF "installed version $NEXT into $prefix" "$data"/logs/*.log 2>/dev/null; }
for _ in 1 2 3; do
  kill -0 "$first_pid" 2>/dev/null || break
  xdotool windowfocus "$dashboard" 2>/dev/null
  sleep 0.5
  xdotool key shift+Tab Return
  wait_for 30 installed && break
done
installed && pass "\"Update Now\" installed $NEXT into $prefix" || { fail "no install on record"; day_log | tail -n 30; }

# The restart: the new version in the same process (whatever started the application still has
# it), with a new tray item, its setup on record, its main window.
second_pid=""
wait_for 60 tray_items_at_least 2 && wait_for 10 tray_read_other_than "$first_service" && second_pid=$(running_pid)
# The dashboard at once, to see the greeting while it is up (a toast stays 4 s).
tray_click "App Dashboard"
if [ -n "$SHOTS" ]; then
  mkdir -p "$SHOTS"
  for n in 1 2 3 4 5 6; do
    sleep 0.5
    import -window root "$SHOTS/after-update-$n.png" 2>/dev/null || true
  done
fi
if [ "$second_pid" = "$first_pid" ] && kill -0 "$first_pid" 2>/dev/null && wait_for 60 window_of "$first_pid" main >/dev/null; then
  pass "the restarted application runs on as process $first_pid with a new tray item and its main window"
else
  fail "no restarted application with its tray and main window (pid '${second_pid}', was $first_pid)"
  tail -n 30 "$work/app.err"
fi
[ "$(day_log | grep -cF "App setup START - version: $NEXT")" = 1 ] && pass "the new process is version $NEXT" ||
  fail "version $NEXT's setup is not on record once: $(day_log | grep -F 'App setup START' | tail -n 3)"
# grep reads the files itself: behind a pipe, grep -q ends at the first match, the writer dies of
# SIGPIPE and pipefail would read the found panic as none.
panic_pattern='File exists|panicked|Failed to setup app|pure virtual'
if grep -qE "$panic_pattern" "$work/app.err" "$data"/logs/*.log 2>/dev/null; then
  fail "a panic is on record: $(grep -hE "$panic_pattern" "$work/app.err" "$data"/logs/*.log 2>/dev/null | head -n 3)"
else
  pass "no panic on record"
fi
# The report is the new item's only once one was read (second_pid is set after it).
if [ -n "$second_pid" ] && tray_menu_whole; then
  pass "the new tray item's menu is whole"
else
  fail "no new tray item with its whole menu: $(head -c 600 "$tray_report")"
fi

# The prefix: the new program, every other file as it was, nothing left over from the install.
cmp -s "$prefix/bin/wexlor-app" "$APP_NEXT" && pass "bin/wexlor-app is the new program" || fail "bin/wexlor-app is not the new program"
cmp -s "$prefix/lib/wexlor-app/libwexlor-audio-pulse.so" "$module" && pass "the sound module is the package's" ||
  fail "lib/wexlor-app/libwexlor-audio-pulse.so is not the package's"
for f in "${others[@]}"; do
  [ "$(cat "$prefix/$f" 2>/dev/null)" = "belongs to someone else: $f" ] || fail "$f did not survive the update"
done
[ -s "$data/settings" ] && pass "the other files and the application's own data survived" || fail "the application's data is gone"
leftovers=$(find "$prefix" "$HOME" -maxdepth 1 -name '*.update-*' -o -maxdepth 1 -name '*.old-*' | head -n 3)
[ -z "$leftovers" ] && pass "no staging folder is left" || fail "left over: $leftovers"

# The greeting: the old page marked the version before the download; the mark must outlive the
# old image (its page and its web engine), and the new page takes it at load and greets with it
# ("Updated to v<version>!", photographed above), so a later start, finding no mark, greets nobody.
wait_for 30 first_engine_ended
kept=$(mark_after_first_engine)
[ "$kept" = "$NEXT" ] && pass "the just-updated mark $NEXT outlived the first image" ||
  fail "the just-updated mark once the first image's web engine had ended: '${kept}' (storage: $(tr '\n' ' ' <"$work/storage.log"))"
taken() { [ "$(mark_now)" = "-" ]; }
wait_for 30 taken && pass "the new page took the mark (the greeting, once)" || fail "the mark is still there: '$(mark_now)'"
kill "$storage_watcher" 2>/dev/null
left=""
for pid in $first_engine; do [ -e "/proc/$pid" ] && left="$left $pid($(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null))"; done
[ -z "$left" ] && pass "no web engine process of the first image is left" || fail "left of the first image's web engine:$left"

show_tails() {
  note "---- app stderr (tail)"; tail -n 30 "$work/app.err"
  note "---- day log (tail)"; day_log | tail -n 40
}
end_checks show_tails
