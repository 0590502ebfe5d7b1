#!/usr/bin/env bash
# The rig's display stays the rig's for a test in a network namespace of its own
# (session_own_network), when another X server takes the display number's socket file. Runs
# inside rig.sh, as root.
#
# Usage: display_theft_test.sh
#
# A client in a network namespace of its own reaches the rig's X server only through the socket
# file in /tmp/.X11-unix, which the whole machine shares (the abstract socket is the rig's network
# namespace's). An X server started in yet another network namespace finds every display number
# free there: it takes the rig's number and replaces that file with its own. The test's key
# presses then go to that server, and an application the test starts finds its shortcut taken
# there. Here the other server is a small one (640x480) on the rig's number, started in a network
# namespace of its own once the test runs in its own; the test's clients must still see the
# rig's screen.

set -uo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=checks.sh
. "$HERE/checks.sh"
require_rig
if [ "$(id -u)" != 0 ] || ! unshare --net --mount true 2>/dev/null; then
  note "skipped: network and mount namespaces need root"
  exit 77
fi
# shellcheck source=app_session.sh
. "$HERE/app_session.sh"

number="${DISPLAY#*:}"
number="${number%%.*}"
other="$RIG_ROOT/other-server"
if [ "${E2E_OWN_NETWORK:-0}" != 1 ]; then
  # Started here, in the rig's mount namespace, where it replaces the machine's socket file; it
  # waits for the test to be in its own namespace. Its display number, once it serves, comes
  # through ready.
  mkdir -p "$other"
  mkfifo "$other/go"
  (
    read -r _ <"$other/go"
    exec unshare --net -- Xvfb ":$number" -displayfd 3 -screen 0 640x480x24 -nolisten tcp -noreset 3>"$other/ready"
  ) >"$other/log" 2>&1 &
  echo "$!" >"$other/pid"
fi
session_own_network "$0" "$@"

screen_size() { xdpyinfo 2>/dev/null | sed -n 's/^ *dimensions: *\([0-9]*x[0-9]*\) pixels.*/\1/p'; }
other_pid="$(cat "$other/pid")"
stop_other() {
  kill -TERM "$other_pid" 2>/dev/null
  wait_for 10 sh -c "! kill -0 $other_pid 2>/dev/null" || kill -KILL "$other_pid" 2>/dev/null
}
trap stop_other EXIT

case_name="before"
size="$(screen_size)"
if [ "$size" = "1920x1080" ]; then
  pass "a client in the test's namespace sees the rig's screen ($size)"
else
  fail "before the other server a client sees a screen of \"$size\", not the rig's 1920x1080"
fi

case_name="other server"
echo go >"$other/go"
if ! wait_for 20 test -s "$other/ready"; then
  fail "the other X server did not start: $(cat "$other/log")"
  end_checks
fi
# Seen from the rig's mount namespace and this network namespace: the socket file is the other
# server's now.
machine_size="$(nsenter --mount="/proc/$other_pid/ns/mnt" -- xdpyinfo 2>/dev/null |
  sed -n 's/^ *dimensions: *\([0-9]*x[0-9]*\) pixels.*/\1/p')"
if [ "$machine_size" = "640x480" ]; then
  pass "the machine's socket file for display :$number leads to the other server ($machine_size)"
else
  fail "the other server did not take the machine's socket file (it leads to \"$machine_size\")"
fi
size="$(screen_size)"
if [ "$size" = "1920x1080" ]; then
  pass "a new client in the test's namespace still reaches the rig's server ($size)"
else
  fail "a new client in the test's namespace reaches a screen of \"$size\", not the rig's 1920x1080"
fi
end_checks
