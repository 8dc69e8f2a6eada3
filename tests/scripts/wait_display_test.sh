#!/usr/bin/env bash
# A window is started under a fresh X server only once that server answers: scripts/wait-display.sh
# holds the command until an X server that starts late accepts clients, and gives up loudly when
# none comes.
set -uo pipefail
root=${1:?usage: wait_display_test.sh SOURCE_DIR}
fail=0
check() {  # description, condition...
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what" >&2
    fail=1
  fi
}
work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

number=
for n in $(seq $((200 + $$ % 500)) $((260 + $$ % 500))); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
    number=$n
    break
  fi
done
[ -n "$number" ] || { echo "no free display number" >&2; exit 1; }

# The server comes two seconds after the command was asked for.
DISPLAY=:$number bash "$root/scripts/wait-display.sh" sh -c 'xdpyinfo >/dev/null 2>&1 && echo answered' \
  >"$work/out" 2>"$work/err" &
waiter=$!
sleep 2
Xvfb ":$number" -screen 0 640x480x24 -noreset -nolisten tcp >/dev/null 2>&1 &
server=$!
wait "$waiter"
rc=$?
check "the command ran once the late server answered (status $rc, $(cat "$work/err"))" test "$rc" = 0
check "the command found the server answering" grep -qx answered "$work/out"
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
server=

# No server at all: a bounded wait, a line that says why, and the command never runs.
ORVEX_DISPLAY_WAIT=1 DISPLAY=:$number bash "$root/scripts/wait-display.sh" sh -c 'echo ran' \
  >"$work/out" 2>"$work/err"
rc=$?
check "no server: the wait fails (status $rc)" test "$rc" != 0
check "no server: the command did not run" test ! -s "$work/out"
check "no server: the failure names the display" grep -q "did not answer" "$work/err"
exit $fail
