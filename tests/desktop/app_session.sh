# The whole application against the local stand-ins, for desktop test scripts that run a real
# dictation. Sourced after checks.sh, inside rig.sh with RIG_PULSEAUDIO=1 and RIG_KEYRING=1:
#   . "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
#   . "$(dirname "${BASH_SOURCE[0]}")/app_session.sh"
#
# The script sets APP (wexlor-app), SERVICES (wexlor-dev-services) and X_CLIENT (desktop_x_client)
# and calls, in this order:
#   session_own_network "$0" "$@"   first thing: as root, runs the script again in a network
#                                   namespace of its own, so the development build's fixed stand-in
#                                   ports never meet another copy of them
#   session_start_services [ARGS]   the stand-ins (ARGS go to wexlor-dev-services)
#   session_start_app SETTINGS      the app with this settings record, until its setup completed
#   session_sign_in                 a name typed into the workspace page in `main`
#   session_start_client / session_stop_client
#                                   another X client's focused text entry (session_entry_text)
#   session_speak SENTENCE          flite speech into the rig's virtual microphone
#   session_stop_app
# session_cleanup (set as the EXIT trap) ends what is left.

IDENTIFIER="com.wexlor.desktop"
# shellcheck disable=SC2034  # read by the tests that source this file
SHORTCUT="ctrl+shift+space" # the default CommandOrControl+Shift+Space

# In a network namespace of its own the script reaches the rig's X server only through the
# server's socket file, which another X server can replace (see rig_keep_x_socket in rig.sh): the
# namespace then has mounts of its own too, with the rig's link to that socket in place of
# /tmp/.X11-unix.
session_own_network() {
  if [ "${E2E_OWN_NETWORK:-0}" != 1 ] && [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
    export E2E_OWN_NETWORK=1
    if [ -n "${RIG_X11_SOCKETS:-}" ] && unshare --net --mount true 2>/dev/null; then
      exec unshare --net --mount --propagation private -- bash -c \
        'ip link set lo up && mount --bind "$RIG_X11_SOCKETS" /tmp/.X11-unix && exec "$0" "$@"' "$@"
    fi
    exec unshare --net -- bash -c 'ip link set lo up && exec "$0" "$@"' "$@"
  fi
}

session_dir="$RIG_ROOT/session"
mkdir -p "$session_dir"
session_app_pid=""
session_services_pid=""
session_client_pid=""
session_setups=0

session_log() { cat "$session_dir"/data/"$IDENTIFIER"/logs/hey-kuv-*.log 2>/dev/null; }
# session_log_has GREP_ARGS...: whether the session's logs hold a match. grep reads the files itself:
# `session_log | grep -q` reads as "no match" under pipefail when grep stops at a match and the
# writer dies of SIGPIPE.
session_log_has() { grep -q "$@" "$session_dir"/data/"$IDENTIFIER"/logs/hey-kuv-*.log 2>/dev/null; }
# How often a record occurs in the day log.
session_count() { session_log | grep -cF -- "$1"; }
session_count_above() { [ "$(session_count "$1")" -gt "$2" ]; }

session_stop_pid() {
  local pid="$1"
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  wait_for 10 sh -c "! kill -0 $pid 2>/dev/null" || kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

session_cleanup() {
  session_stop_client
  session_stop_pid "$session_app_pid"
  session_stop_pid "$session_services_pid"
}

session_dump() {
  note "---- app stdout (tail)"
  tail -n 40 "$session_dir/app.out"
  note "---- stand-ins (tail)"
  tail -n 20 "$session_dir/services.out"
  note "---- day log (tail)"
  session_log | tail -n 60
}

session_start_services() {
  local port
  for port in 8790 8791 8792; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      fail "port $port is taken: another copy of the stand-ins runs on this machine"
      return 1
    fi
  done
  "$SERVICES" "$@" >"$session_dir/services.out" 2>&1 &
  session_services_pid=$!
  if ! wait_for 20 grep -q '^workspace: ' "$session_dir/services.out"; then
    fail "the stand-ins did not announce themselves"
    cat "$session_dir/services.out"
    return 1
  fi
}

session_start_app() {
  local settings="$1" dir="$session_dir"
  mkdir -p "$dir/home" "$dir/data/$IDENTIFIER" "$dir/config" "$dir/cache"
  printf '%s' "$settings" >"$dir/data/$IDENTIFIER/settings"
  (
    cd "$dir/home" || exit 127
    HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" \
      exec "$APP"
  ) >>"$dir/app.out" 2>&1 &
  session_app_pid=$!
  if ! wait_for 60 session_count_above "🎉 App setup COMPLETED" "$session_setups"; then
    fail "the app did not complete its setup"
    return 1
  fi
  session_setups=$((session_setups + 1))
}

session_stop_app() {
  session_stop_pid "$session_app_pid"
  session_app_pid=""
}

# The app's window with this WM_WINDOW_ROLE (its label).
session_window() { find_window '.*' "$1" "$session_app_pid"; }

session_signed_in() { session_count_above "[MCP] Credentials stored successfully" 0; }

# Types a name into the workspace page's form in `main`: Tab reaches its one text field (a name
# typed before is selected and replaced), Return sends the form. The page may still be loading at
# first, so it is tried until the app has the credentials.
session_sign_in() {
  local main
  if ! main="$(wait_for 20 session_window main && session_window main)"; then
    fail "no main window"
    return 1
  fi
  local deadline=$((SECONDS + 60))
  sleep 2
  until session_signed_in; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      fail "the workspace page did not hand credentials over"
      return 1
    fi
    xdotool windowfocus "$main" 2>/dev/null
    sleep 0.3
    xdotool key Tab ctrl+a
    xdotool type --delay 30 "Ada Lovelace"
    xdotool key Return
    wait_for 3 session_signed_in
  done
}

session_start_client() {
  : >"$session_dir/client.out"
  # Its standard input is a pipe we hold; closing it ends the client.
  exec 7> >(exec "$X_CLIENT" entry >"$session_dir/client.out" 2>&1)
  session_client_pid=$!
  if ! wait_for 15 grep -qx ready "$session_dir/client.out"; then
    fail "the text entry did not get the focus"
    return 1
  fi
}

session_stop_client() {
  if [ -n "$session_client_pid" ]; then
    exec 7>&-
    wait_for 5 sh -c "! kill -0 $session_client_pid 2>/dev/null" || kill -KILL "$session_client_pid" 2>/dev/null
    session_client_pid=""
  fi
}

session_entry_text() { sed -n 's/^text://p' "$session_dir/client.out" | tail -n 1; }

# Speaks into the virtual microphone and returns when the sentence has been played.
session_speak() {
  flite -voice rms -t "$1" -o "$session_dir/speech.wav" && paplay -d "$RIG_PULSE_SINK" "$session_dir/speech.wav"
}
