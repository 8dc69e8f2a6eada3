#!/usr/bin/env bash
# The installer as the desktop sees it, under an X server (run inside xvfb-run): one mapped top-level
# window, of the normal type, titled with the product's name, whose class is the desktop entry's
# StartupWMClass; a second start, while another window covers the first and has the keyboard, exits 0
# and brings the first window to the top of the stack with the keyboard. Without a display the
# program says so in one line on standard error and exits 1, leaving no crash record in its folder.
# Waits are bounded polls on the X server's state, never fixed sleeps before a check.
set -euo pipefail
app=$1
entry=$2
run=$(mktemp -d)
chmod 700 "$run"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$run"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# until SECONDS COMMAND...: runs the command every 0.1 s until it succeeds or the time is up.
until_ok() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}
env_vars=(HOME="$run/home" XDG_RUNTIME_DIR="$run/rt" XDG_CONFIG_HOME="$run/home/.config" TMPDIR="$run/tmp"
  QT_QPA_PLATFORM=xcb)
mkdir -p "$run/home" "$run/tmp" "$run/rt"
chmod 700 "$run/rt"

title="奥德摩尔安装器"
env "${env_vars[@]}" "$app" >"$run/first.log" 2>&1 &
first=$!
pids+=("$first")
find_window() { xdotool search --onlyvisible --pid "$first" 2>/dev/null | head -n1; }
has_window() { test -n "$(find_window)"; }
until_ok 90 has_window || fail "no window; log: $(cat "$run/first.log")"
window=$(find_window)
# Titled with the product's name (read as UTF-8, whatever the test's locale).
name=$(xprop -id "$window" _NET_WM_NAME)
case $name in
  *"\"$title\""*) ;;
  *) fail "window title: $name" ;;
esac

# One mapped top-level window of the program.
visible=$(xdotool search --onlyvisible --pid "$first" 2>/dev/null | sort -u | wc -l)
[ "$visible" -eq 1 ] || fail "$visible mapped windows of the program, expected 1"
# A normal window, not a dialog or a utility window.
type=$(xprop -id "$window" _NET_WM_WINDOW_TYPE)
case $type in
  *_NET_WM_WINDOW_TYPE_NORMAL*) ;;
  *) fail "window type: $type" ;;
esac
case $type in
  *UTILITY* | *DIALOG*) fail "window type: $type" ;;
esac
# The class the desktop matches against the entry.
class=$(xprop -id "$window" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p')
wanted=$(sed -n 's/^StartupWMClass=//p' "$entry")
[ -n "$wanted" ] || fail "the desktop entry has no StartupWMClass"
[ "$class" = "$wanted" ] || fail "window class \"$class\", desktop entry's StartupWMClass \"$wanted\""

# Another window over it, with the keyboard.
xmessage -geometry 2000x1200+0+0 "covering window" &
cover_pid=$!
pids+=("$cover_pid")
has_cover() { test -n "$(xdotool search --onlyvisible --class xmessage 2>/dev/null | head -n1)"; }
until_ok 20 has_cover || fail "the covering window did not come up"
cover=$(xdotool search --onlyvisible --class xmessage | head -n1)
xdotool windowraise "$cover" windowfocus "$cover"
# The top-level windows from the bottom of the stack to its top, as the X server keeps them.
stack() { xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) .*/\1/p'; }
on_top() { # window: true when it lies above the covering window
  local w c
  w=$(printf '0x%x' "$1")
  c=$(printf '0x%x' "$cover")
  local order
  order=$(stack | grep -n -x -e "$w" -e "$c" | cut -d: -f2 | tr '\n' ' ')
  # xwininfo lists the children from the top of the stack down.
  [ "$order" = "$w $c " ]
}
focused() { [ "$(xdotool getwindowfocus)" = "$1" ]; }
until_ok 10 focused "$cover" || fail "the covering window did not take the keyboard"
on_top "$window" && fail "the covering window is not above the installer"

# The second start: exit 0 at once, and the first window comes up with the keyboard.
status=0
env "${env_vars[@]}" timeout 60 "$app" >"$run/second.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "the second start exited $status: $(cat "$run/second.log")"
[ ! -s "$run/second.log" ] || fail "the second start wrote: $(cat "$run/second.log")"
until_ok 20 on_top "$window" || fail "the first window was not raised above the covering window"
until_ok 20 focused "$window" || fail "the first window did not take the keyboard (focus on $(xdotool getwindowfocus))"
kill -0 "$first" || fail "the first installer ended"
echo "second start raised and focused the first window"

# Without a display: one line, status 1, no crash record beside the program.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$run/home2" XDG_RUNTIME_DIR="$run/rt2" XDG_STATE_HOME="$run/state" \
  QT_QPA_PLATFORM= "$app" >"$run/nodisplay.out" 2>"$run/nodisplay.err" || status=$?
[ "$status" -eq 1 ] || fail "without a display the exit status is $status: $(cat "$run/nodisplay.err")"
[ "$(wc -l <"$run/nodisplay.err")" -eq 1 ] || fail "without a display: $(cat "$run/nodisplay.err")"
grep -q 'no display' "$run/nodisplay.err" || fail "without a display: $(cat "$run/nodisplay.err")"
[ ! -s "$run/nodisplay.out" ] || fail "without a display, standard output: $(cat "$run/nodisplay.out")"
[ ! -e "$(dirname "$app")/Orvex.dmp" ] || fail "a crash record beside the program"
[ ! -e "$run/state/orvex/Orvex.dmp" ] || fail "a crash record: $(head -3 "$run/state/orvex/Orvex.dmp")"
echo "without a display: $(cat "$run/nodisplay.err")"
