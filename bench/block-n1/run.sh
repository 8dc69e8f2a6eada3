#!/usr/bin/env bash
# Side-by-side: `nn-down n1` and `aria2c -x3 -s3` fetch the same file from the same three loopback
# nginx mirrors (unthrottled). Prints wall time, throughput, CPU seconds and peak memory of each,
# then what the engine's 256-byte receive pieces cost beside plain reads.
#
#   bash bench/block-n1/run.sh [MiB]        (default 1024)
# Environment: BUILD (default build/bench-block) is configured as an optimised build if needed.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
mib=${1:-1024}
build=${BUILD:-build/bench-block}

for cmd in nginx aria2c /usr/bin/time python3; do
  command -v "$cmd" >/dev/null || { echo "missing: $cmd (run scripts/install-deps.sh)" >&2; exit 1; }
done

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DORVEX_DEVELOPMENT=ON -DORVEX_BUILD_UI=OFF \
    -DORVEX_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build" nn-down bench_recv_pieces >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/block-n1-bench.XXXXXX")
chmod 755 "$work"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/nn" "$work/aria" "$work/nginx"
echo "making a ${mib} MiB file..."
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/www/f.bin"
chmod 644 "$work/www/f.bin"

read -r p1 p2 p3 < <(python3 - <<'PY'
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])
PY
)
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$p1; root $work/www; }
  server { listen 127.0.0.1:$p2; root $work/www; }
  server { listen 127.0.0.1:$p3; root $work/www; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -sf -o /dev/null "http://127.0.0.1:$p3/f.bin" -r 0-0 && break
  sleep 0.1
done
urls=("http://127.0.0.1:$p1/f.bin" "http://127.0.0.1:$p2/f.bin" "http://127.0.0.1:$p3/f.bin")
cat "$work/www/f.bin" >/dev/null  # both runs read the source from the page cache

measure() {  # name, output folder, command...
  local name=$1 out=$2
  shift 2
  rm -f "$out"/*
  sync
  /usr/bin/time -v -o "$work/$name.time" "$@" >/dev/null 2>"$work/$name.err"
  cmp -s "$work/www/f.bin" "$out/f.bin" || { echo "$name: wrong bytes" >&2; exit 1; }
  awk -v name="$name" -v mib="$mib" -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, t, ":"); wall = 0; for (i = 1; i <= n; i++) wall = wall * 60 + t[i] }
    /User time/ { user = $2 } /System time/ { sys = $2 } /Maximum resident set size/ { rss = $2 }
    END { printf "%-22s %8.2f s %9.1f MiB/s %8.2f CPU s %8.1f MiB peak RSS\n", name, wall, mib / wall, user + sys, rss / 1024 }
  ' "$work/$name.time"
}

echo "${mib} MiB from three loopback mirrors:"
measure "nn-down n1" "$work/nn" "$build/tools/nn-down/nn-down" n1 -o "$work/nn" "${urls[@]}"
measure "aria2c -x3 -s3" "$work/aria" aria2c -x3 -s3 -d "$work/aria" -o f.bin --allow-overwrite=true \
  --auto-file-renaming=false --file-allocation=none --summary-interval=0 --console-log-level=warn "${urls[@]}"
echo
"$build/bench/block-n1/bench_recv_pieces" "$mib"
