#!/usr/bin/env bash
# `nn-down n1` beside its peers on loopback nginx mirrors of the same file, in three scenarios:
#   1. three mirrors, against `aria2c -x3 -s3`: wall time, throughput, CPU seconds and peak memory of
#      each, and the ratios (goals: throughput at least 1.0x, CPU at most 1.0x, peak RSS < 32 MiB);
#   2. the same three mirrors with the third throttled by nginx's limit_rate to a tenth of what one
#      unthrottled connection got in scenario 1, against aria2c on the same set: the time each
#      needs for the whole file and their ratio (goal: nn-down no later than aria2c);
#   3. one mirror, against `curl -o` (goal: throughput at least 1.0x curl's).
# Then what a block connection's receive path costs, former and current, and the progress log's
# record rewrite per chunk (bench_recv_pieces).
#
#   bash bench/block-n1/run.sh [MiB]        (default 1024)
# Environment:
#   BUILD      build folder (default build/bench-block), configured as an optimised build if needed
#   RUNS       runs of each client per scenario, alternating (default 1); the fastest run counts
#   SLOW_RATE  the throttled mirror's limit_rate (an nginx size such as 8m); default from scenario 1
#   SCENARIOS  which scenarios to run (default "1 2 3"); scenario 2 alone needs SLOW_RATE
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${1:-1024}
build=${BUILD:-build/bench-block}
runs=${RUNS:-1}
scenarios=${SCENARIOS:-1 2 3}
slow_rate=${SLOW_RATE:-}

for cmd in nginx aria2c curl /usr/bin/time python3; do
  command -v "$cmd" >/dev/null || { echo "missing: $cmd (run scripts/install-deps.sh)" >&2; exit 1; }
done
case " $scenarios " in
  *" 2 "*) case " $scenarios " in *" 1 "*) ;; *) [ -n "$slow_rate" ] || { echo "scenario 2 without 1 needs SLOW_RATE" >&2; exit 1; } ;; esac ;;
esac

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DORVEX_DEVELOPMENT=ON -DORVEX_BUILD_UI=OFF \
    -DORVEX_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build" nn-down bench_recv_pieces >/dev/null
nn_down="$build/tools/nn-down/nn-down"

work=$(mktemp -d "${TMPDIR:-/tmp}/block-n1-bench.XXXXXX")
chmod 755 "$work"
nginx_pid=""
stop_nginx() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  nginx_pid=""
}
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/out" "$work/nginx"
echo "making a ${mib} MiB file..."
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/www/f.bin"
chmod 644 "$work/www/f.bin"

read -r p1 p2 p3 p4 < <(python3 - <<'PY'
import socket
socks = [socket.socket() for _ in range(4)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])
PY
)
urls=("http://127.0.0.1:$p1/f.bin" "http://127.0.0.1:$p2/f.bin" "http://127.0.0.1:$p3/f.bin")
slow_urls=("http://127.0.0.1:$p1/f.bin" "http://127.0.0.1:$p2/f.bin" "http://127.0.0.1:$p4/f.bin")

# Three unthrottled mirrors, and on the fourth port the third one throttled to `rate` (when given).
start_nginx() {  # rate
  local rate=${1:-}
  local user_line="" slow_line=""
  [ "$(id -u)" = 0 ] && user_line="user root;"
  [ -n "$rate" ] && slow_line="server { listen 127.0.0.1:$p4; root $work/www; limit_rate $rate; }"
  stop_nginx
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
  $slow_line
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  local port=$p3
  [ -n "$rate" ] && port=$p4
  for _ in $(seq 50); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/f.bin" -r 0-0 && return 0
    sleep 0.1
  done
  echo "nginx did not start" >&2
  exit 1
}

cat "$work/www/f.bin" >/dev/null  # every run reads the source from the page cache

# Runs one client once, checks its bytes, prints its line and appends "wall cpu rss_kib" to
# $work/<key>.runs.
measure() {  # key, label, command...
  local key=$1 label=$2
  shift 2
  rm -f "$work/out"/*
  sync
  timeout 600 /usr/bin/time -v -o "$work/$key.time" "$@" >/dev/null 2>"$work/$key.err" ||
    { echo "$label failed:" >&2; tail -5 "$work/$key.err" >&2; exit 1; }
  cmp -s "$work/www/f.bin" "$work/out/f.bin" || { echo "$label: wrong bytes" >&2; cat "$work/$key.err" >&2; exit 1; }
  awk -v label="$label" -v mib="$mib" -v runs="$work/$key.runs" -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, t, ":"); wall = 0; for (i = 1; i <= n; i++) wall = wall * 60 + t[i] }
    /User time/ { user = $2 } /System time/ { sys = $2 } /Maximum resident set size/ { rss = $2 }
    END {
      printf "  %-16s %7.2f s %8.1f MiB/s %7.2f CPU s %7.1f MiB peak RSS\n", label, wall, mib / wall, user + sys, rss / 1024
      printf "%s %s %s\n", wall, user + sys, rss >> runs
    }
  ' "$work/$key.time"
}

# "wall cpu rss_kib" of the fastest run of a key.
best() { sort -g "$work/$1.runs" | head -1; }

run_nn() {  # key, urls...
  local key=$1
  shift
  measure "$key" "nn-down n1" "$nn_down" n1 -o "$work/out" "$@"
}
run_aria() {  # key, urls...
  local key=$1
  shift
  measure "$key" "aria2c -x3 -s3" aria2c -x3 -s3 -d "$work/out" -o f.bin --allow-overwrite=true \
    --auto-file-renaming=false --file-allocation=none --summary-interval=0 --console-log-level=warn "$@"
}

echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
start_nginx "$slow_rate"

if [[ " $scenarios " == *" 1 "* ]]; then
  echo
  echo "1. ${mib} MiB from three loopback mirrors (best of $runs):"
  for _ in $(seq "$runs"); do
    run_nn nn3 "${urls[@]}"
    run_aria aria3 "${urls[@]}"
  done
  read -r nw nc nr < <(best nn3)
  read -r aw ac ar < <(best aria3)
  awk -v nw="$nw" -v nc="$nc" -v nr="$nr" -v aw="$aw" -v ac="$ac" -v ar="$ar" 'BEGIN {
    printf "  nn-down / aria2c: throughput %.2fx (goal >= 1.0), CPU %.2fx (goal <= 1.0), peak RSS %.1f MiB (goal < 32) against %.1f MiB\n",
      aw / nw, nc / ac, nr / 1024, ar / 1024 }'
  if [ -z "$slow_rate" ]; then
    # A tenth of what one unthrottled connection got from these mirrors (aria2c's three).
    slow_rate="$(awk -v mib="$mib" -v aw="$aw" 'BEGIN { printf "%dk", mib * 1024 / aw / 3 / 10 }')"
    start_nginx "$slow_rate"
  fi
fi

if [[ " $scenarios " == *" 2 "* ]]; then
  echo
  echo "2. ${mib} MiB from three mirrors, the third throttled to $slow_rate/s (best of $runs):"
  for _ in $(seq "$runs"); do
    run_nn nnslow "${slow_urls[@]}"
    run_aria ariaslow "${slow_urls[@]}"
  done
  read -r nw _ _ < <(best nnslow)
  read -r aw _ _ < <(best ariaslow)
  awk -v nw="$nw" -v aw="$aw" 'BEGIN {
    printf "  whole file: nn-down %.2f s, aria2c %.2f s; nn-down / aria2c time %.2fx (goal <= 1.0)\n", nw, aw, nw / aw }'
fi

if [[ " $scenarios " == *" 3 "* ]]; then
  echo
  echo "3. ${mib} MiB from one loopback mirror (best of $runs):"
  for _ in $(seq "$runs"); do
    run_nn nn1 "${urls[0]}"
    measure curl1 "curl -o" curl -sS -o "$work/out/f.bin" "${urls[0]}"
  done
  read -r nw nc _ < <(best nn1)
  read -r cw cc _ < <(best curl1)
  awk -v nw="$nw" -v nc="$nc" -v cw="$cw" -v cc="$cc" 'BEGIN {
    printf "  nn-down / curl: throughput %.2fx (goal >= 1.0), CPU %.2fx\n", cw / nw, nc / cc }'
fi

echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
"$build/bench/block-n1/bench_recv_pieces" "$mib"
