# shellcheck shell=bash
# Sourced by bench/heal/run.sh and bench/heal/solid-sweep.sh: the Release build, a loopback nginx on
# free ports that logs the bytes it sends, the installer's configuration for one release tree, and
# the damage done to an install folder.
#
# Expects root (the source tree), work (the work folder) and build (the build folder) to be set.

heal_build() {
  bash "$root/scripts/make-ca.sh" "$work/ca" "Orvex Bench CA"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v ccache || true)" \
    -DCMAKE_BUILD_TYPE=Release -DORVEX_DEVELOPMENT=ON -DORVEX_BUILD_UI=OFF \
    -DORVEX_BUILD_TESTS=OFF -DORVEX_CA_BUNDLE="$work/ca/ca.pem" -Wno-dev >/dev/null
  # A machine shared with other builds serialises them on one lock (NINJA_LOCK, "" for none).
  local lock=${NINJA_LOCK-/tmp/ninja.lock}
  ${lock:+flock "$lock"} ninja -C "$build" -j2 orvex-headless orvex-release-gen >/dev/null
  headless=$build/tools/headless/orvex-headless
  release_gen=$build/tools/release-gen/orvex-release-gen
}

# Two ports nothing listens on, as the kernel hands them out.
free_ports() {
  python3 - <<'PY'
import socket
held = []
for _ in range(2):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(*(s.getsockname()[1] for s in held))
PY
}

# Serves folder over HTTPS and plain HTTP; every request goes to $work/nginx/access.log as
# "<bytes sent> <status> <request line> <range asked for>".
start_nginx() {
  local folder=$1
  read -r port_https port_http < <(free_ports)
  # shellcheck source=scripts/nginx-conf.sh
  . "$root/scripts/nginx-conf.sh"
  write_nginx_conf "$work/nginx" off <<CONF
  log_format sent '\$bytes_sent \$status "\$request" \$http_range';
  server { listen 127.0.0.1:$port_https ssl; root $folder; access_log $work/nginx/access.log sent;
           ssl_certificate $work/ca/server.pem; ssl_certificate_key $work/ca/server.key; }
  server { listen 127.0.0.1:$port_http; root $folder; access_log $work/nginx/access.log sent; }
CONF
  : >"$work/nginx/access.log"
  /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  nginx_pid=$!
  trap 'kill $nginx_pid 2>/dev/null || true; wait $nginx_pid 2>/dev/null || true' EXIT
  for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$port_https") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nginx did not start, see $work/nginx/error.log" >&2
  exit 1
}

# Bytes nginx has sent since the last call (all requests, then those other than the release
# identifier and the file list), and empties the log.
sent_bytes() {
  awk '{ all += $1 } !/version\.dat|checkdownloadlist\.dat/ { rest += $1 } END { printf "%d %d\n", all, rest }' \
    "$work/nginx/access.log"
  : >"$work/nginx/access.log"
}

# The installer's configuration for the release tree served under path (e.g. "/" or "/host-4M/").
write_config() {
  local file=$1 path=$2
  cat >"$file" <<INI
[config]
domainurl=https://127.0.0.1:$port_https$path
sourceip=https://127.0.0.1:$port_https$path
domainurlhttp=http://127.0.0.1:$port_http$path
sourceiphttp=http://127.0.0.1:$port_http$path
installpath=Games/Aldmoor
[lnks]
isnormal=0
playlnkname=Aldmoor
INI
}

# Damages percent % of the data files below folder, spread over the whole tree (a fixed choice for
# a given tree): a third get bytes flipped in place, a third are cut short, a third are deleted.
# Prints the damaged paths, relative to folder.
damage_folder() {
  python3 - "$1" "${2:-1}" <<'PY'
import os, random, sys
folder, percent = sys.argv[1], float(sys.argv[2])
files = sorted(os.path.relpath(os.path.join(d, f), folder)
               for d, _, names in os.walk(folder) for f in names if f.endswith(".bin"))
count = max(3, round(len(files) * percent / 100))
# Evenly spaced with a random offset inside each stride: every part of the tree is hit.
rng = random.Random(7)
stride = len(files) / count
chosen = [files[min(len(files) - 1, int(i * stride + rng.random() * stride))] for i in range(count)]
for i, rel in enumerate(chosen):
    path = os.path.join(folder, rel)
    size = os.path.getsize(path)
    kind = i % 3
    if kind == 0 and size > 0:
        with open(path, "r+b") as f:
            for at in (size // 3, size - 1):
                f.seek(at)
                byte = f.read(1)
                f.seek(at)
                f.write(bytes([byte[0] ^ 0xFF]))
    elif kind == 1:
        os.truncate(path, size // 2)
    else:
        os.remove(path)
    print(rel)
PY
}

# The game folder both scripts pack: files data files of size bytes, every other one text; kept in
# $work/game across runs of the same shape.
make_game() {
  local files=$1 size=$2
  game=$work/game
  [ "$(cat "$work/game.shape" 2>/dev/null)" = "$files $size" ] && return 0
  rm -rf "$game" "$work/game.shape"
  "$release_gen" --out "$work/scratch" --make-game "$game" --files "$files" --file-size "$size" \
    --mix files --level 0 >/dev/null
  rm -rf "$work/scratch"
  echo "$files $size" >"$work/game.shape"
}

# Empties the page cache where this user may (root); says whether it did.
drop_caches() {
  sync
  if [ -w /proc/sys/vm/drop_caches ] && echo 3 >/proc/sys/vm/drop_caches 2>/dev/null; then
    echo cold
  else
    echo "warm (cannot drop the page cache)"
  fi
}

# Wall seconds of a command, its output to the file named first.
seconds_of() {
  local log=$1 start end
  shift
  start=$(date +%s.%N)
  "$@" >"$log" 2>&1 || echo "exit $?" >>"$log"
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
