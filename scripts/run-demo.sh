#!/usr/bin/env bash
# Runs one installation of the demo build (build/demo/app/orvex) against local content hosts:
#   - a demo release made by the release generator (a game folder with play.exe, autoUpdate.exe, a
#     small script that records that it ran, x.ico, s.ico and some data),
#   - nginx as first host (https 18443, http 18080) and second host (https 18444, http 18081),
#   - the statistics receiver on 8089.
# With a display the user clicks through the window. Without one (or with ORVEX_DEMO_HEADLESS=1)
# it runs under Xvfb: presses Install, waits for Play, presses Play, and prints the install folder,
# the desktop entries, the recorded events and where the screenshots are. Every server it started
# is stopped on the way out. The installer's home, desktop, key store and temporary files live in
# build/demo-run/, never in the user's own folders. Under Xvfb the window runs as on a laptop at
# 150 % (QT_SCALE_FACTOR=1.5 on a 1920 x 1080 screen, where the window shrinks to fit);
# ORVEX_DEMO_SCALE=1 or 2 (or any factor) runs it at that scale on a screen large enough for it
# (ORVEX_DEMO_SCREEN=WxH chooses another), clicks and checks scaled alike.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# Each can be given another place (the ordinary-user check runs a packaged installer from a
# read-only folder): ORVEX_DEMO_RUN, ORVEX_DEMO_CA, ORVEX_DEMO_APP, ORVEX_DEMO_RELEASE_GEN.
run=${ORVEX_DEMO_RUN:-$root/build/demo-run}
ca=${ORVEX_DEMO_CA:-$root/build/demo-ca}
app=${ORVEX_DEMO_APP:-$root/build/demo/app/orvex}
release_gen=${ORVEX_DEMO_RELEASE_GEN:-$root/build/demo/tools/release-gen/orvex-release-gen}
scale=${ORVEX_DEMO_SCALE:-1.5}

if [ "${1:-}" = "--drive" ]; then
  # Inside Xvfb: drive the window with the pointer as a user would.
  shots=$run/screenshots
  mkdir -p "$shots"
  events=$run/events.jsonl
  # The second pass (the heal) finds the first pass's events already there: it waits for more.
  pass=${ORVEX_DEMO_PASS:-1}
  prefix=
  [ "$pass" = 1 ] || prefix=heal-
  launched_before=$(grep -c LaunchDler "$events" 2>/dev/null || true)
  ready_before=$(grep -c '"Ready2Play"' "$events" 2>/dev/null || true)
  milestones_before=$(grep -c '"Downloaded"' "$events" 2>/dev/null || true)
  ready() { [ "$(grep -c '"Ready2Play"' "$events" 2>/dev/null || true)" -gt "${ready_before:-0}" ]; }
  "$app" >"$run/installer$pass.log" 2>&1 &
  installer=$!
  trap 'kill $installer 2>/dev/null || true' EXIT
  window=
  for _ in $(seq 1 600); do
    window=$(xdotool search --onlyvisible --class '^orvex$' 2>/dev/null | head -n1 || true)
    [ -n "$window" ] && [ "$(grep -c LaunchDler "$events" 2>/dev/null || true)" -gt "${launched_before:-0}" ] && break
    sleep 0.1
  done
  if [ -z "$window" ]; then
    echo "demo: the installer's window did not appear; its output:" >&2
    cat "$run/installer$pass.log" >&2
    exit 1
  fi
  eval "$(xdotool getwindowgeometry --shell "$window")"
  # Screen pixels per window pixel, as the window came out (it shrinks to fit a small screen).
  ratio=$(awk -v w="$WIDTH" 'BEGIN { printf "%.6f", w / 1357 }')
  px() { awk -v v="$1" -v r="$ratio" 'BEGIN { printf "%d", v * r + 0.5 }'; }
  # A rectangle (x y w h in window pixels) on the screenshot, one pixel in from each edge: at a
  # fractional scale an edge pixel is shared with the picture around.
  inner() { echo "$(($(px "$3") - 2))x$(($(px "$4") - 2))+$(($(px "$1") + 1))+$(($(px "$2") + 1))"; }
  shot() { import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$shots/$prefix$1" 2>/dev/null || true; }
  # A pixel in the key colour (black) where a bar lies means the window shows a stale buffer there:
  # the fill images hold no black pixel, and where a bar is not filled the background's own track
  # shows through. Bars: main 996 x 12 at (303, 357), thin 996 x 3 at (303, 370).
  bad_shots=0
  check_bars() {
    local name=$prefix$1 rect count
    for rect in "$(inner 303 357 996 12)" "$(inner 303 370 996 3)"; do
      count=$(convert "$shots/$name" -crop "$rect" +repage -alpha off txt:- 2>/dev/null | grep -c '#000000' || true)
      if [ "${count:-0}" != 0 ]; then
        echo "demo: $name shows $count key-coloured (black) pixels inside the bar at $rect" >&2
        bad_shots=$((bad_shots + 1))
      fi
    done
    [ -s "$shots/$name" ] || { echo "demo: no screenshot $name" >&2; bad_shots=$((bad_shots + 1)); }
  }
  click() {  # x y inside the window, in window pixels
    xdotool mousemove --sync $((X + $(px "$1"))) $((Y + $(px "$2")))
    sleep 0.2
    xdotool mousedown 1
    sleep 0.1
    xdotool mouseup 1
    xdotool mousemove 0 0
  }
  sleep 0.5
  shot start.png
  # The first paint of a large (scaled) window on a busy machine can take longer than that: wait
  # (at most 10 s) until the background shows through the main bar's track.
  for _ in $(seq 1 50); do
    track=$(inner 303 357 996 12)
    black=$(convert "$shots/${prefix}start.png" -crop "$track" +repage -alpha off txt:- 2>/dev/null | grep -c '#000000' || true)
    [ "${black:-1}" = 0 ] && break
    sleep 0.2
    shot start.png
  done
  check_bars start.png
  echo "demo: pressing Install"
  click 781 442
  took_download=0
  install=$HOME/Games/Brevant/Aldmoor
  for i in $(seq 1 1800); do
    # While the archive is on its way, with part of the bar filled: once the window has had its
    # first figures (they come about 5 s after the transfer starts, with the first download
    # milestone) and files are being unpacked from the archive (into the staging tree, which the
    # install folder receives once the archive's hash has matched) while its temporary is still
    # being written; else at the second download milestone after the transfer, or 20 s after Install.
    if [ $took_download = 0 ]; then
      # The staging tree exists only while the archive is unpacked: a missing one counts no file
      # (and must not end the script under pipefail).
      unpacked=$({ find "$install/tmp_download/staging" -type f 2>/dev/null || true; } | wc -l)
      arriving=0
      [ -e "$install/tmp_download/aldmoor.7z.bv!" ] && arriving=1
      milestones=$(($(grep -c '"Downloaded"' "$events" 2>/dev/null || true) - ${milestones_before:-0}))
      if { [ $arriving = 1 ] && [ "$unpacked" -ge 2 ] && [ "${milestones:-0}" -ge 1 ]; } || [ "$i" -ge 200 ] ||
        { [ $arriving = 0 ] && [ "${milestones:-0}" -ge 2 ]; }; then
        shot download.png
        check_bars download.png
        took_download=1
        if [ "$pass" = 1 ]; then
          echo "demo: at the download screenshot, $unpacked file(s) already unpacked into the staging tree" \
            "$([ $arriving = 1 ] && echo "while the archive still arrives" || echo "(the archive had arrived)")"
        else
          echo "demo: the heal's screenshot taken as the damaged files' blocks arrive"
        fi
      fi
    fi
    ready && break
    kill -0 $installer 2>/dev/null || break
    sleep 0.1
  done
  if ! ready; then
    shot failed.png
    echo "demo: the installation did not finish; screenshot $shots/${prefix}failed.png; installer output:" >&2
    tail -n 40 "$run/installer$pass.log" >&2
    exit 1
  fi
  sleep 1
  shot finished.png
  check_bars finished.png
  echo "demo: pressing Play"
  click 781 442
  for _ in $(seq 1 300); do
    kill -0 $installer 2>/dev/null || break
    sleep 0.1
  done
  status=0
  wait $installer || status=$?
  trap - EXIT
  echo "demo: the installer ended with status $status"
  if [ $bad_shots != 0 ]; then
    echo "demo: $bad_shots screenshot check(s) failed: the bars are not what the window paints" >&2
    [ $status != 0 ] || status=1
  else
    echo "demo: screenshots checked: no key-coloured pixel inside the bars"
  fi
  exit $status
fi

rm -rf "$run"
mkdir -p "$run/hosts" "$run/nginx/tmp" "$run/home/.config" "$run/tmp" "$run/runtime"
chmod 0755 "$run" "$run/hosts"
chmod 0700 "$run/runtime"

echo "demo: generating the demo release"
"$release_gen" --out "$run/hosts/aldmoor" --make-game "$run/game" \
  --data-sizes 5000000,3000000,200000,1 --level 1 --solid-block 1M >"$run/release-gen.log"

# shellcheck source=scripts/nginx-conf.sh
. "$root/scripts/nginx-conf.sh"
write_nginx_conf "$run/nginx" "$run/nginx/access.log" <<CONF
  # First host: HTTPS 18443 and HTTP 18080. Second host: HTTPS 18444 and HTTP 18081. Transfers are
  # throttled so the progress can be watched (the window refreshes a file's figures every 5 s): each
  # connection gets 100 KB/s, the archive's four connections together about 10 s.
  server { listen 127.0.0.1:18443 ssl; root $run/hosts; limit_rate 100k;
           ssl_certificate $ca/server.pem; ssl_certificate_key $ca/server.key; }
  server { listen 127.0.0.1:18444 ssl; root $run/hosts; limit_rate 100k;
           ssl_certificate $ca/server.pem; ssl_certificate_key $ca/server.key; }
  server { listen 127.0.0.1:18080; root $run/hosts; }
  server { listen 127.0.0.1:18081; root $run/hosts; }
CONF

pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    wait "$p" 2>/dev/null || true
  done
}
trap cleanup EXIT INT TERM

/usr/sbin/nginx -p "$run/nginx" -c "$run/nginx/nginx.conf" -e "$run/nginx/error.log" >"$run/nginx/console.log" 2>&1 &
pids+=($!)
python3 "$root/tools/stats-receiver/stats_receiver.py" --port 8089 --key aldmoor-demo-key \
  --out "$run/events.jsonl" >"$run/receiver.log" 2>&1 &
pids+=($!)
for port in 18443 18444 18080 18081 8089; do
  for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break
    sleep 0.1
  done
  if ! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
    echo "demo: nothing listens on 127.0.0.1:$port (is another demo running?)" >&2
    cat "$run/nginx/console.log" "$run/nginx/error.log" "$run/receiver.log" >&2 || true
    exit 1
  fi
done
echo "demo: content hosts on 127.0.0.1:18443/18080 and :18444/18081, statistics receiver on :8089"

export HOME=$run/home XDG_CONFIG_HOME=$run/home/.config TMPDIR=$run/tmp XDG_RUNTIME_DIR=$run/runtime
# The demo's archive is a few megabytes: smaller pieces than a real release's, so that it too
# arrives over several connections and is unpacked while it arrives.
export ORVEX_PIECES_THRESHOLD=${ORVEX_PIECES_THRESHOLD:-1048576} ORVEX_PIECES_SIZE=${ORVEX_PIECES_SIZE:-262144}
unset XDG_DESKTOP_DIR
if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
status=0
if [ -n "${DISPLAY:-}" ] && [ "${ORVEX_DEMO_HEADLESS:-0}" != 1 ]; then
  echo "demo: the installer's window is open; press Install, wait for Play and press it"
  "$app" || status=$?
else
  echo "demo: no display; running the installer under Xvfb and pressing its buttons"
  export QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 QT_QUICK_BACKEND=software
  export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --disable-gpu-compositing --no-sandbox"
  screen=1600x900x24
  if [ "$scale" != 1 ]; then
    export QT_SCALE_FACTOR=$scale
    screen=$(awk -v s="$scale" 'BEGIN { printf "%dx%d", 1400 * s, 750 * s }')x24
    [ "$scale" = 1.5 ] && screen=1920x1080x24
  fi
  [ -n "${ORVEX_DEMO_SCREEN:-}" ] && screen=${ORVEX_DEMO_SCREEN}x24
  # The window starts only once the fresh server answers (scripts/wait-display.sh).
  xvfb-run -a -s "-screen 0 $screen -noreset" bash "$(dirname "$0")/wait-display.sh" bash "$0" --drive || status=$?
  if [ $status = 0 ] && [ "${ORVEX_DEMO_HEAL:-1}" = 1 ]; then
    # A damaged installation: Install again fetches only the blocks that hold the damaged files.
    heal_dir=$HOME/Games/Brevant/Aldmoor
    printf 'X' | dd of="$heal_dir/play.exe" bs=1 seek=100 conv=notrunc status=none
    rm -f "$heal_dir/data/0/2.bin"
    echo
    echo "demo: play.exe damaged (a byte changed) and data/0/2.bin deleted; pressing Install again"
    log_lines=$(wc -l <"$run/nginx/access.log")
    ORVEX_DEMO_PASS=2 xvfb-run -a -s "-screen 0 $screen -noreset" bash "$(dirname "$0")/wait-display.sh" \
      bash "$0" --drive || status=$?
    archive_size=$(stat -c %s "$run/hosts/aldmoor/1/aldmoor.7z")
    fetched=$(tail -n +"$((log_lines + 1))" "$run/nginx/access.log" | awk '$7 ~ /aldmoor\.7z$/ { s += $10 } END { print s + 0 }')
    echo "demo: the heal fetched $fetched bytes of the archive's $archive_size" \
      "($(awk -v f="$fetched" -v a="$archive_size" 'BEGIN { printf "%.1f", 100 * f / a }') %)"
    for f in play.exe data/0/2.bin; do
      if cmp -s "$run/game/$f" "$heal_dir/$f"; then
        echo "demo: $f is whole again"
      else
        echo "demo: $f differs from the release after the heal" >&2
        status=1
      fi
    done
    if [ "$fetched" -ge "$archive_size" ]; then
      echo "demo: the heal fetched the whole archive" >&2
      status=1
    fi
  fi
fi

install_dir=$HOME/Games/Brevant/Aldmoor
echo
echo "install folder: $install_dir"
ls -l "$install_dir" 2>/dev/null | sed 's/^/  /' || true
if [ -f "$install_dir/autoUpdate.ran" ]; then
  echo "the updater ran in: $(cat "$install_dir/autoUpdate.ran")"
fi
echo "desktop entries ($HOME/Desktop):"
ls -1 "$HOME/Desktop" 2>/dev/null | sed 's/^/  /' || true
echo "events the statistics receiver recorded ($run/events.jsonl):"
sed 's/^/  /' "$run/events.jsonl" 2>/dev/null || true
if [ -d "$run/screenshots" ]; then
  echo "screenshots: $(ls "$run/screenshots" | sed "s|^|$run/screenshots/|" | tr '\n' ' ')"
fi
exit $status
