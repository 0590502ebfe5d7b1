#!/usr/bin/env bash
# Runs one command on a private headless desktop:
#   * a fresh temporary home with its own XDG folders (nothing of the real user's is read or written),
#   * a private Xvfb server on a display number the server picks itself,
#   * a private session bus (dbus-run-session) that ends with the command,
# and removes all of it afterwards, including any process the command left behind: also one that
# left the command's process group (a daemon that called setsid, a service the bus activated),
# and also when the rig itself is killed (a test that timed out).
#
# Usage: rig.sh [--keep] [--] COMMAND [ARGS...]
#   --keep   keep the temporary folder (its path is printed) for a post-mortem.
# The command's exit status is the rig's exit status. Inside, RIG_ROOT names the temporary folder.
# With RIG_KEYRING=1 in the environment, an unlocked Secret Service runs on the session bus.
# With RIG_PULSEAUDIO=1 a sound server runs (see rig_start_pulseaudio); a command inside the rig
# ends it and brings it back with
#   "$RIG_SCRIPT" --sound-server kill [SIGNAL]   (SIGKILL unless named; waits until it is gone)
#   "$RIG_SCRIPT" --sound-server start           (the same server again, its feeder playing)
#
# The outer stage owns the home folder and the X server; the inner stage runs inside the session
# bus (rig.sh --inner), so services that need the bus (keyring, notification daemon, sound server)
# are started there, from rig_start_session_services.

set -euo pipefail

RIG_SELF="$(readlink -f "${BASH_SOURCE[0]}")"
export RIG_SCRIPT="$RIG_SELF"
RIG_XVFB_SCREEN="${RIG_XVFB_SCREEN:-1920x1080x24}"
RIG_XVFB_START_TIMEOUT_S="${RIG_XVFB_START_TIMEOUT_S:-20}"
# How long leftover processes get between SIGTERM and SIGKILL.
RIG_GRACE_S="${RIG_GRACE_S:-3}"

rig_log() { printf 'rig: %s\n' "$*" >&2; }
rig_die() { rig_log "$*"; exit 125; }

# ---- outer stage ----------------------------------------------------------------------------

# Outer-stage state. The inner stage is a new run of this script and must not reset RIG_ROOT,
# which it inherits from the environment.
RIG_KEEP=0
RIG_XVFB_PID=""
RIG_CHILD_PGID=""

rig_make_home() {
  RIG_ROOT="$(mktemp -d "${TMPDIR:-/tmp}/wexlor-rig.XXXXXX")"
  mkdir -p "$RIG_ROOT/home" "$RIG_ROOT/runtime"
  chmod 0700 "$RIG_ROOT/runtime"
  export RIG_ROOT
  export HOME="$RIG_ROOT/home"
  export XDG_DATA_HOME="$HOME/.local/share"
  export XDG_CONFIG_HOME="$HOME/.config"
  export XDG_CACHE_HOME="$HOME/.cache"
  export XDG_STATE_HOME="$HOME/.local/state"
  export XDG_RUNTIME_DIR="$RIG_ROOT/runtime"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
  # Nothing of an outer desktop session may leak in.
  unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY XAUTHORITY SESSION_MANAGER DESKTOP_SESSION \
        XDG_CURRENT_DESKTOP XDG_SESSION_TYPE GNOME_KEYRING_CONTROL SSH_AUTH_SOCK PULSE_SERVER || true
}

# Rendering for the web views on a server without GPU. WebKitGTK 2.50 runs under plain Xvfb
# as it is; these keep it off GPU paths on machines that do have one (a DRM device would lure
# the DMA-BUF renderer, GL drivers the compositing mode) and keep settings writes in memory.
rig_headless_env() {
  export GDK_BACKEND=x11
  export LIBGL_ALWAYS_SOFTWARE=1
  export WEBKIT_DISABLE_COMPOSITING_MODE=1
  export WEBKIT_DISABLE_DMABUF_RENDERER=1
  export NO_AT_BRIDGE=1
  export GSETTINGS_BACKEND=memory
}

# Starts Xvfb on a free display. The server writes its display number to the pipe only once it
# accepts connections, so there is no polling for the socket and no race over display numbers
# with other rigs running at the same time.
rig_start_xvfb() {
  local fifo="$RIG_ROOT/xvfb.displayfd"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 "$RIG_XVFB_SCREEN" -nolisten tcp -noreset \
    3>"$fifo" >"$RIG_ROOT/xvfb.log" 2>&1 &
  RIG_XVFB_PID=$!
  local number=""
  if ! read -r -t "$RIG_XVFB_START_TIMEOUT_S" number <"$fifo" || [ -z "$number" ]; then
    cat "$RIG_ROOT/xvfb.log" >&2 || true
    rig_die "Xvfb did not come up within ${RIG_XVFB_START_TIMEOUT_S}s"
  fi
  export DISPLAY=":$number"
  rig_keep_x_socket "$number"
  local deadline=$((SECONDS + RIG_XVFB_START_TIMEOUT_S))
  until xdpyinfo >/dev/null 2>&1; do
    kill -0 "$RIG_XVFB_PID" 2>/dev/null || rig_die "Xvfb exited: $(cat "$RIG_ROOT/xvfb.log")"
    [ "$SECONDS" -lt "$deadline" ] || rig_die "display $DISPLAY refuses connections"
    sleep 0.1
  done
}

# A second name for the server's socket file, taken as soon as the server serves. The file in
# /tmp/.X11-unix is the whole machine's, and the server's abstract socket only its network
# namespace's: an X server started in another network namespace finds the number free there and
# replaces the file with its own. A command that runs its clients in a network namespace of its
# own (app_session.sh) reaches the rig's server only through a file, and puts this folder in
# place of /tmp/.X11-unix there. RIG_X11_SOCKETS names it; unset when the file could not be
# linked (a TMPDIR on another file system).
rig_keep_x_socket() {
  local kept="$RIG_ROOT/x11-sockets"
  mkdir -p "$kept"
  if ln "/tmp/.X11-unix/X$1" "$kept/X$1" 2>/dev/null; then
    export RIG_X11_SOCKETS="$kept"
  else
    rig_log "the display's socket file could not be linked into $kept"
  fi
}

# Ends every process of a process group: politely, then for good.
rig_end_group() {
  local pgid="$1"
  kill -TERM -- "-$pgid" 2>/dev/null || return 0
  local deadline=$((SECONDS + RIG_GRACE_S))
  while kill -0 -- "-$pgid" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      kill -KILL -- "-$pgid" 2>/dev/null || true
      break
    fi
    sleep 0.1
  done
}

# Every process started inside the rig inherits RIG_ROOT from its environment, including those
# that left the command's process group. Lists their ids; pure shell, so the search itself starts
# no process that would carry the mark.
rig_marked_pids() {
  local marker="RIG_ROOT=$1" file pid entry
  for file in /proc/[0-9]*/environ; do
    pid="${file#/proc/}"
    pid="${pid%/environ}"
    [ "$pid" != "$$" ] && [ "$pid" != "$BASHPID" ] || continue
    # A process may end (or be another user's) between the listing and the read.
    {
      while IFS= read -r -d '' entry; do
        if [ "$entry" = "$marker" ]; then
          printf '%s\n' "$pid"
          break
        fi
      done <"$file"
    } 2>/dev/null || true
  done
}

# Ends the given processes by id: politely, then for good.
rig_end_pids() {
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null || true
  local deadline=$((SECONDS + RIG_GRACE_S)) pid alive
  while :; do
    alive=()
    for pid in "$@"; do
      if kill -0 "$pid" 2>/dev/null; then alive+=("$pid"); fi
    done
    [ "${#alive[@]}" -gt 0 ] || return 0
    if [ "$SECONDS" -ge "$deadline" ]; then
      kill -KILL "${alive[@]}" 2>/dev/null || true
      return 0
    fi
    sleep 0.1
  done
}

rig_end_marked() {
  local pids
  mapfile -t pids < <(rig_marked_pids "$1")
  rig_end_pids "${pids[@]}"
}

# A rig that is killed outright (SIGKILL on a timeout) runs no trap: a guard process waits for
# the rig to go and then ends what it started and removes its folder. It carries no mark itself.
RIG_GUARD_PID=""
rig_start_guard() {
  local rig_pid=$$ root="$RIG_ROOT" keep="$RIG_KEEP"
  (
    local nap=""
    # USR1: the rig cleans up itself, the guard is not needed.
    trap 'if [ -n "$nap" ]; then kill "$nap" 2>/dev/null; fi; exit 0' USR1
    trap '' INT TERM HUP
    export -n RIG_ROOT
    while kill -0 "$rig_pid" 2>/dev/null; do
      sleep 0.5 &
      nap=$!
      wait "$nap" || true
      nap=""
    done
    if [ -n "$RIG_XVFB_PID" ]; then kill -TERM "$RIG_XVFB_PID" 2>/dev/null || true; fi
    rig_end_marked "$root"
    if [ "$keep" != 1 ]; then rm -rf "$root"; fi
  ) </dev/null >/dev/null 2>&1 &
  RIG_GUARD_PID=$!
}

rig_cleanup() {
  local status=$?
  trap - EXIT INT TERM
  # What this cleanup starts must not carry the mark.
  export -n RIG_ROOT
  if [ -n "$RIG_GUARD_PID" ]; then
    kill -USR1 "$RIG_GUARD_PID" 2>/dev/null || true
    wait "$RIG_GUARD_PID" 2>/dev/null || true
  fi
  if [ -n "$RIG_CHILD_PGID" ]; then rig_end_group "$RIG_CHILD_PGID"; fi
  if [ -n "$RIG_ROOT" ]; then rig_end_marked "$RIG_ROOT"; fi
  if [ -n "$RIG_XVFB_PID" ]; then
    kill -TERM "$RIG_XVFB_PID" 2>/dev/null || true
    wait "$RIG_XVFB_PID" 2>/dev/null || true
  fi
  if [ -n "$RIG_ROOT" ]; then
    if [ "$RIG_KEEP" = 1 ]; then
      rig_log "kept $RIG_ROOT"
    else
      rm -rf "$RIG_ROOT"
    fi
  fi
  exit "$status"
}

rig_outer() {
  RIG_ROOT=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --keep) RIG_KEEP=1; shift ;;
      --) shift; break ;;
      -*) rig_die "unknown option $1" ;;
      *) break ;;
    esac
  done
  [ $# -gt 0 ] || rig_die "usage: rig.sh [--keep] [--] COMMAND [ARGS...]"

  trap rig_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  rig_make_home
  rig_headless_env
  rig_start_xvfb
  rig_start_guard

  # The command runs in a process group of its own, so whatever it leaves behind (web
  # processes, bus-activated services) can be swept up by group id afterwards. The bus daemons'
  # chatter goes to a log; the command gets the rig's own streams back (fds 4 and 5).
  exec 4>&1 5>&2
  setsid dbus-run-session -- "$RIG_SELF" --inner "$@" >>"$RIG_ROOT/session-bus.log" 2>&1 &
  RIG_CHILD_PGID=$!
  local status=0
  wait "$RIG_CHILD_PGID" || status=$?
  return "$status"
}

# ---- inner stage (inside the session bus) ---------------------------------------------------

# The Secret Service, for tests that set RIG_KEYRING=1: gnome-keyring's secrets component on this
# session bus, with a fresh login keyring created and unlocked by the password it reads on stdin.
# DISPLAY is unset for the daemon, or it would put a password prompt on the X server and wait.
RIG_KEYRING_PASSWORD="${RIG_KEYRING_PASSWORD:-rig-keyring}"
RIG_KEYRING_START_TIMEOUT_S="${RIG_KEYRING_START_TIMEOUT_S:-20}"
RIG_KEYRING_PID=""

rig_secrets_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}

rig_start_keyring() {
  # In the foreground it stays our child, so its pid is known and it is stopped with the command.
  env -u DISPLAY gnome-keyring-daemon --foreground --unlock --components=secrets \
    <<<"$RIG_KEYRING_PASSWORD" >>"$RIG_ROOT/keyring.log" 2>&1 &
  RIG_KEYRING_PID=$!
  # Until the name is owned, a client call would bus-activate a second daemon with a locked keyring.
  local deadline=$((SECONDS + RIG_KEYRING_START_TIMEOUT_S))
  until rig_secrets_owned; do
    kill -0 "$RIG_KEYRING_PID" 2>/dev/null || rig_die "gnome-keyring-daemon exited: $(cat "$RIG_ROOT/keyring.log")"
    [ "$SECONDS" -lt "$deadline" ] || rig_die "the keyring did not take org.freedesktop.secrets within ${RIG_KEYRING_START_TIMEOUT_S}s"
    sleep 0.1
  done
}

rig_stop_keyring() {
  [ -n "$RIG_KEYRING_PID" ] || return 0
  kill -TERM "$RIG_KEYRING_PID" 2>/dev/null || true
  wait "$RIG_KEYRING_PID" 2>/dev/null || true
  RIG_KEYRING_PID=""
}

# A sound server, for tests that set RIG_PULSEAUDIO=1: a private PulseAudio with a null sink and
# a mono virtual source that records what is played into the sink (RIG_PULSE_SINK), made the
# default input. A silent feeder keeps the sink playing: without it the first capture callback
# comes one or two seconds late (see rig_pulse_settle for how it plays).
RIG_PULSE_START_TIMEOUT_S="${RIG_PULSE_START_TIMEOUT_S:-20}"
RIG_PULSE_PID=""
RIG_PULSE_FEEDER_PID=""

# The null sink renders ahead of the clock by the smallest latency its streams ask for, and by
# about 2 s while none asks. What it has rendered ahead also reaches the monitor: a recording that
# connects then gets one buffer and nothing more until the clock has caught up, and releasing it
# waits that long, since the release waits for the pending read. So the feeder asks for a short
# latency, and once it plays, a suspend and resume of the sink drops what was rendered ahead
# while nobody asked.
rig_pulse_settle() {
  local sink="$1" deadline=$((SECONDS + RIG_PULSE_START_TIMEOUT_S))
  until [ -n "$(pactl list short sink-inputs 2>/dev/null)" ]; do
    [ "$SECONDS" -lt "$deadline" ] || rig_die "the sound server's feeder did not start playing"
    sleep 0.05
  done
  pactl suspend-sink "$sink" 1 && pactl suspend-sink "$sink" 0
}

rig_start_pulseaudio() {
  export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
  export RIG_PULSE_SINK=rig_sink
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disallow-exit \
    -L module-native-protocol-unix \
    -L "module-null-sink sink_name=$RIG_PULSE_SINK" \
    -L "module-remap-source master=$RIG_PULSE_SINK.monitor source_name=rig_mic channels=1" \
    >>"$RIG_ROOT/pulseaudio.log" 2>&1 &
  RIG_PULSE_PID=$!
  echo "$RIG_PULSE_PID" >"$RIG_ROOT/pulseaudio.pid"
  local deadline=$((SECONDS + RIG_PULSE_START_TIMEOUT_S))
  until pactl info >/dev/null 2>&1; do
    kill -0 "$RIG_PULSE_PID" 2>/dev/null || rig_die "pulseaudio exited: $(cat "$RIG_ROOT/pulseaudio.log")"
    [ "$SECONDS" -lt "$deadline" ] || rig_die "pulseaudio did not answer within ${RIG_PULSE_START_TIMEOUT_S}s"
    sleep 0.1
  done
  pactl set-default-source rig_mic
  pacat --playback -d "$RIG_PULSE_SINK" --raw --format=s16le --channels=1 --rate=44100 \
    --latency-msec="${RIG_PULSE_FEEDER_LATENCY_MS:-40}" /dev/zero \
    >>"$RIG_ROOT/pulseaudio.log" 2>&1 &
  RIG_PULSE_FEEDER_PID=$!
  rig_pulse_settle "$RIG_PULSE_SINK"
}

rig_stop_pulseaudio() {
  local pid
  for pid in "$RIG_PULSE_FEEDER_PID" "$RIG_PULSE_PID"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  RIG_PULSE_FEEDER_PID=""
  RIG_PULSE_PID=""
}

# The server's end as a crash or a shutdown would make it, from a command inside the rig. The
# feeder ends with its connection.
rig_kill_pulseaudio() {
  local signal="${1:-KILL}" pid
  pid="$(cat "$RIG_ROOT/pulseaudio.pid" 2>/dev/null)" || rig_die "no sound server of the rig's to end"
  kill "-$signal" "$pid" 2>/dev/null || rig_die "the sound server $pid is not running"
  local deadline=$((SECONDS + RIG_PULSE_START_TIMEOUT_S))
  while kill -0 "$pid" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || rig_die "the sound server $pid did not end on SIG$signal"
    sleep 0.05
  done
}

rig_sound_server() {
  [ -n "${RIG_ROOT:-}" ] && [ -n "${PULSE_RUNTIME_PATH:-}" ] || rig_die "--sound-server works only inside a rig with RIG_PULSEAUDIO=1"
  case "${1:-}" in
    kill) rig_kill_pulseaudio "${2:-KILL}" ;;
    # Left running when this call ends: the rig's sweep of its marked processes ends it.
    start) rig_start_pulseaudio ;;
    *) rig_die "usage: rig.sh --sound-server kill [SIGNAL] | start" ;;
  esac
}

rig_start_session_services() {
  if [ "${RIG_KEYRING:-0}" = 1 ]; then rig_start_keyring; fi
  if [ "${RIG_PULSEAUDIO:-0}" = 1 ]; then rig_start_pulseaudio; fi
}

rig_stop_session_services() {
  rig_stop_pulseaudio
  rig_stop_keyring
}

rig_inner() {
  exec 1>&4 2>&5 4>&- 5>&-
  rig_start_session_services
  # Not exec: a rig that starts session services gets the chance to stop them after the command.
  local status=0
  "$@" || status=$?
  rig_stop_session_services
  return "$status"
}

if [ "${1:-}" = "--inner" ]; then
  shift
  rig_inner "$@"
elif [ "${1:-}" = "--sound-server" ]; then
  shift
  rig_sound_server "$@"
else
  rig_outer "$@"
fi
