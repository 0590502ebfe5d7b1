# Reporting and polling shared by the desktop test scripts. Sourced, not run:
#   . "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
#
#   note TEXT...                  one line on standard output
#   pass TEXT... / fail TEXT...   an "ok   " or "FAIL " line, led by "[$case_name] " when the
#                                 script sets case_name; fail also counts into $failures
#   wait_for SECONDS COMMAND...   runs COMMAND every 0.1 s until it succeeds (status 0) or the
#                                 time is up (status 1)

failures=0

note() { printf '%s\n' "$*"; }
fail() {
  note "FAIL ${case_name+[$case_name] }$*"
  failures=$((failures + 1))
}
pass() { note "ok   ${case_name+[$case_name] }$*"; }

wait_for() {
  local seconds="$1"
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
