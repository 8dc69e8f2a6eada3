#!/usr/bin/env bash
# Under a headless Wayland compositor with XWayland (weston): the program asks for xcb and its two
# top-level windows land where it put them; without an X display it says so on standard error.
set -euo pipefail
probe=$1
run=$(mktemp -d)
chmod 700 "$run"
weston_pid=
cleanup() {
  [ -n "$weston_pid" ] && kill "$weston_pid" 2>/dev/null && wait "$weston_pid" 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
socket=orvex-test-$$
# XWayland binds its socket in the X servers' folder, which a fresh machine has only once an X server
# ran; made as every X server makes it (sticky, writable by all).
if [ ! -d /tmp/.X11-unix ]; then
  mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
fi
XDG_RUNTIME_DIR=$run weston --backend=headless-backend.so --xwayland --socket="$socket" --idle-time=0 \
  >"$run/weston.log" 2>&1 &
weston_pid=$!
display=
for _ in $(seq 1 100); do
  display=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$run/weston.log" | head -n1)
  [ -n "$display" ] && break
  sleep 0.1
done
if [ -z "$display" ]; then
  echo "weston gave no X display:" >&2
  cat "$run/weston.log" >&2
  exit 1
fi
unset QT_QPA_PLATFORM
common=(env XDG_RUNTIME_DIR="$run" WAYLAND_DISPLAY="$socket" XDG_SESSION_TYPE=wayland)
out=$("${common[@]}" DISPLAY="$display" timeout 60 "$probe" 2>"$run/probe.err")
echo "with XWayland: $out"
if [ "$out" != "xcb 240,160 240,160" ]; then
  echo "expected xcb with both windows at 240,160; standard error:" >&2
  cat "$run/probe.err" >&2
  exit 1
fi
# The user's own choice stands.
out=$("${common[@]}" DISPLAY="$display" QT_QPA_PLATFORM=offscreen timeout 60 "$probe" 2>/dev/null)
echo "user chose offscreen: $out"
[[ $out == offscreen* ]] || { echo "the user's platform was overridden" >&2; exit 1; }
# No X display: the notice comes (Qt then may or may not have a Wayland plugin to run on).
"${common[@]}" DISPLAY= timeout 60 "$probe" >/dev/null 2>"$run/probe.err" || true
if ! grep -q "without a reachable X display" "$run/probe.err"; then
  echo "no notice without an X display; standard error:" >&2
  cat "$run/probe.err" >&2
  exit 1
fi
echo "without X: $(grep 'without a reachable X display' "$run/probe.err")"
