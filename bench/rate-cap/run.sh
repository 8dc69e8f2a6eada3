#!/usr/bin/env bash
# How closely a download cap holds, measured where the network sees it: the client runs in a network
# namespace of its own, joined to the root namespace by a veth pair, and the namespace side's receive
# counter (/sys/class/net/IFACE/statistics/rx_bytes) is read every 100 ms while it runs
# (sample_rx.py). The servers stay in the root namespace on the pair's address: one nginx with an
# HTTPS port and three plain-HTTP ports, each serving a file of random bytes the size of cap x 8 s.
#
# For each cap and connection count, side by side:
#   nn      nn-down nn --limit-rate CAP: HTTPS pieces over N connections (ORVEX_PIECES_CONNECTIONS)
#   n1      nn-down n1 --limit-rate CAP: the block engine, N blocks over the three plain-HTTP mirrors
#           (one mirror for N = 1)
#   aria2c  aria2c -x N -s N -k 1M --max-overall-download-limit=CAP over HTTPS
#   curl    curl --limit-rate CAP/N over HTTPS, N processes each fetching one range (curl's cap holds
#           per transfer, so each gets its share)
# Per cell: the share of one-second samples after the first within +-5 % of the cap (goal >= 95 %),
# the first second / cap (goal <= 1.05), the mean over the run / cap (goal 0.98..1.02), the farthest
# one-second sample / cap, the interface's bytes / the file's (headers and TLS), wall and CPU
# seconds. Then nn-down's CPU per byte under each cap against the same transfer without one (goal:
# no higher). Until nn-down has --limit-rate its rows say n/a; the runs without a cap still happen.
#
#   sudo bash bench/rate-cap/run.sh
# Environment:
#   BUILD         build folder (default build/bench-rate), configured RelWithDebInfo if needed
#   NN_DOWN       an nn-down built elsewhere, used instead of building BUILD's
#   CAPS          caps as curl writes them (default "256K 1M 10M 100M")
#   CONNS         connection counts (default "1 4 16")
#   CLIENTS       which clients (default "nn n1 aria2c curl")
#   RUN_SECONDS   the file's size in seconds at the cap (default 8)
#   OUT           a copy of the tables (default BUILD/rate-cap.md)
# Root only (network namespaces); needs nginx, aria2c, curl, openssl, python3 and iproute2, and
# about 1 GiB free under $TMPDIR for the largest file plus the copy of it that a client writes.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=${BUILD:-build/bench-rate}
caps=${CAPS:-256K 1M 10M 100M}
conns=${CONNS:-1 4 16}
clients=${CLIENTS:-nn n1 aria2c curl}
run_seconds=${RUN_SECONDS:-8}
out_md=${OUT:-$build/rate-cap.md}
mkdir -p "$(dirname "$out_md")"

[ "$(id -u)" = 0 ] || { echo "rate-cap: needs root (network namespaces)" >&2; exit 1; }
for cmd in nginx aria2c curl openssl python3 ip; do
  command -v "$cmd" >/dev/null || { echo "missing: $cmd (run scripts/install-deps.sh)" >&2; exit 1; }
done

nn_down=${NN_DOWN:-}
if [ -z "$nn_down" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_DEVELOPMENT=ON \
      -DORVEX_BUILD_UI=OFF -DORVEX_BUILD_TESTS=OFF >/dev/null
  fi
  # Through the machine's shared build lock, unless there is nothing to build.
  ninja -C "$build" -n nn-down 2>/dev/null | grep -q '^ninja: no work to do' ||
    flock /tmp/ninja.lock ninja -C "$build" nn-down >/dev/null
  nn_down=$root/$build/tools/nn-down/nn-down
fi
ours_capped=0
"$nn_down" --help 2>&1 | grep -q -- '--limit-rate' && ours_capped=1

# Curl's way of writing a rate, in bytes per second.
rate_bytes() {
  local v=${1%[KkMmGg]} unit=1
  case $1 in
    *[Kk]) unit=1024 ;;
    *[Mm]) unit=1048576 ;;
    *[Gg]) unit=1073741824 ;;
  esac
  echo $((v * unit))
}

work=$(mktemp -d "${TMPDIR:-/tmp}/rate-cap.XXXXXX")
chmod 755 "$work"
ns=orvex-rcap-$$
host_if=rc$$h
client_if=rc$$c
subnet=10.201.$(($$ % 250)).
host_addr=${subnet}1
client_addr=${subnet}2
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  ip link del "$host_if" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
ip link add "$host_if" type veth peer name "$client_if"
ip link set "$client_if" netns "$ns"
ip addr add "$host_addr/30" dev "$host_if"
ip link set "$host_if" up
ip -n "$ns" addr add "$client_addr/30" dev "$client_if"
ip -n "$ns" link set "$client_if" up
ip -n "$ns" link set lo up
# Router solicitations and the like would otherwise count as received bytes.
ip netns exec "$ns" sysctl -qw "net.ipv6.conf.$client_if.disable_ipv6=1" 2>/dev/null || true
in_ns() { ip netns exec "$ns" "$@"; }

# A CA and a certificate for the pair's host address.
(
  cd "$work"
  openssl ecparam -name prime256v1 -genkey -noout -out ca.key 2>/dev/null
  openssl req -x509 -new -key ca.key -sha256 -days 30 -subj "/CN=Rate Cap Bench CA" -out ca.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl ecparam -name prime256v1 -genkey -noout -out server.key 2>/dev/null
  openssl req -new -key server.key -subj "/CN=$host_addr" -out server.csr 2>/dev/null
  printf 'subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$host_addr" >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -sha256 \
    -extfile server.ext -out server.pem 2>/dev/null
)

read -r port_https port_h1 port_h2 port_h3 < <(python3 - "$host_addr" <<'PY'
import socket, sys
socks = [socket.socket() for _ in range(4)]
for s in socks:
    s.bind((sys.argv[1], 0))
print(*[s.getsockname()[1] for s in socks])
PY
)

mkdir -p "$work/www" "$work/out"
chmod 755 "$work/www"
echo "making the files (cap x ${run_seconds} s each)..."
for cap in $caps; do
  head -c "$(($(rate_bytes "$cap") * run_seconds))" /dev/urandom >"$work/www/$cap.bin"
done
chmod 644 "$work/www"/*

# shellcheck source=scripts/nginx-conf.sh
. "$root/scripts/nginx-conf.sh"
write_nginx_conf "$work/nginx" off <<CONF
  sendfile on;
  server { listen $host_addr:$port_https ssl; root $work/www;
           ssl_certificate $work/server.pem; ssl_certificate_key $work/server.key; }
  server { listen $host_addr:$port_h1; root $work/www; }
  server { listen $host_addr:$port_h2; root $work/www; }
  server { listen $host_addr:$port_h3; root $work/www; }
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
up=0
first_cap=${caps%% *}
for _ in $(seq 50); do
  if in_ns curl -sf --cacert "$work/ca.pem" -o /dev/null -r 0-0 "https://$host_addr:$port_https/$first_cap.bin"; then
    up=1
    break
  fi
  sleep 0.1
done
[ "$up" = 1 ] || { echo "nginx did not start" >&2; exit 1; }
cat "$work/www"/*.bin >/dev/null  # every run reads the source from the page cache

# N curl processes, each fetching its range of the file with its share of the cap.
cat >"$work/curl-parts.sh" <<'SH'
#!/usr/bin/env bash
# curl-parts.sh URL SIZE N RATE OUTDIR CA
url=$1 size=$2 n=$3 rate=$4 out=$5 ca=$6
part=$(((size + n - 1) / n))
pids=()
for ((i = 0; i < n; i++)); do
  from=$((i * part))
  to=$(((i + 1) * part - 1))
  ((to >= size)) && to=$((size - 1))
  curl -sS --cacert "$ca" --limit-rate "$rate" -r "$from-$to" -o "$out/part.$(printf %02d "$i")" "$url" &
  pids+=($!)
done
rc=0
for p in "${pids[@]}"; do wait "$p" || rc=1; done
exit $rc
SH

# Runs one client under the sampler; prints the sampler's line, or "fail ..." when the client failed
# or wrote other bytes.
cell() {  # client cap connections capped(0|1)
  local client=$1 cap=$2 n=$3 capped=$4
  local file=$work/www/$cap.bin size rate limit=() cmd
  size=$(stat -c %s "$file")
  rate=$(rate_bytes "$cap")
  rm -rf "$work/out"
  mkdir -p "$work/out"
  case $client in
    nn)
      [ "$capped" = 1 ] && limit=(--limit-rate "$cap")
      local piece=$((size / (4 * n)))
      ((piece > 4194304)) && piece=4194304
      ((piece < 65536)) && piece=65536
      cmd=(env SSL_CERT_FILE="$work/ca.pem" ORVEX_PIECES_THRESHOLD=1 ORVEX_PIECES_SIZE="$piece"
        ORVEX_PIECES_CONNECTIONS="$n" "$nn_down" nn "${limit[@]}" --no-proxy -o "$work/out"
        "https://$host_addr:$port_https/$cap.bin")
      ;;
    n1)
      [ "$capped" = 1 ] && limit=(--limit-rate "$cap")
      local mirrors=("$port_h1" "$port_h2" "$port_h3") urls=() i
      for ((i = 0; i < n; i++)); do urls+=("http://$host_addr:${mirrors[i % 3]}/$cap.bin"); done
      cmd=("$nn_down" n1 "${limit[@]}" --no-proxy -o "$work/out" "${urls[@]}")
      ;;
    aria2c)
      cmd=(aria2c -x "$n" -s "$n" -k 1M "--max-overall-download-limit=$cap" --ca-certificate="$work/ca.pem"
        -d "$work/out" -o "$cap.bin" --allow-overwrite=true --auto-file-renaming=false --file-allocation=none
        --summary-interval=0 --console-log-level=warn "https://$host_addr:$port_https/$cap.bin")
      ;;
    curl)
      cmd=(bash "$work/curl-parts.sh" "https://$host_addr:$port_https/$cap.bin" "$size" "$n" $((rate / n))
        "$work/out" "$work/ca.pem")
      ;;
  esac
  local line status
  [ "$capped" = 1 ] || rate=0
  line=$(in_ns python3 "$root/bench/rate-cap/sample_rx.py" "$client_if" "$rate" "$size" "$work/samples" -- \
    timeout $((run_seconds * 8 + 60)) "${cmd[@]}" || echo "255")
  status=${line%% *}
  local got=$work/out/$cap.bin
  if [ "$client" = curl ]; then
    cat "$work/out"/part.* >"$work/out/joined" 2>/dev/null || true
    got=$work/out/joined
  fi
  if [ "$status" != 0 ] || ! cmp -s "$file" "$got"; then
    echo "fail (exit $status; $(tail -1 "$work/samples.err" 2>/dev/null))"
    return
  fi
  echo "$line"
}

load() { cut -d' ' -f1-3 /proc/loadavg; }
# A line to standard output and to the copy.
say() { printf '%s\n' "$*" | tee -a "$out_md"; }

: >"$out_md"
say "# rate-cap, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average $(load)"
say ""
say "nn-down --limit-rate: $([ "$ours_capped" = 1 ] && echo present || echo "absent (n/a)")"

declare -A cpu_capped cpu_free
for cap in $caps; do
  say ""
  say "## cap $cap/s ($(rate_bytes "$cap") bytes/s), files of $((run_seconds * $(rate_bytes "$cap") / 1048576)) MiB; load average $(load)"
  say ""
  say "| conns | client | in +-5 % | first s / cap | mean / cap | farthest / cap | wire / file | wall s | CPU s |"
  say "|---|---|---|---|---|---|---|---|---|"
  for n in $conns; do
    for client in $clients; do
      if { [ "$client" = nn ] || [ "$client" = n1 ]; } && [ "$ours_capped" = 0 ]; then
        row="n/a"
      else
        row=$(cell "$client" "$cap" "$n" 1)
      fi
      if [[ $row == fail* || $row == n/a ]]; then
        say "| $n | $client | $row |  |  |  |  |  |  |"
        continue
      fi
      read -r _ share first mean worst wire wall cpu _ <<<"$row"
      say "| $n | $client | $share | $first | $mean | $worst | $wire | $wall | $cpu |"
      if [ "$client" = nn ] || [ "$client" = n1 ]; then cpu_capped[$client.$cap.$n]=$cpu; fi
    done
    # The same transfer without a cap, for the CPU per byte (ours only).
    for client in nn n1; do
      [[ " $clients " == *" $client "* ]] || continue
      row=$(cell "$client" "$cap" "$n" 0)
      if [[ $row == fail* ]]; then
        echo "uncapped $client, $cap, $n connections: $row" >&2
        continue
      fi
      read -r _ _ _ _ _ _ _ cpu _ <<<"$row"
      cpu_free[$client.$cap.$n]=$cpu
    done
  done
done

say ""
say "## nn-down's CPU per byte, under the cap and without one; load average $(load)"
say ""
say "| client | cap | conns | capped ns/B | uncapped ns/B | capped / uncapped |"
say "|---|---|---|---|---|---|"
for client in nn n1; do
  [[ " $clients " == *" $client "* ]] || continue
  for cap in $caps; do
    size=$(($(rate_bytes "$cap") * run_seconds))
    for n in $conns; do
      say "$(awk -v client="$client" -v cap="$cap" -v n="$n" -v c="${cpu_capped[$client.$cap.$n]:-}" \
        -v f="${cpu_free[$client.$cap.$n]:-}" -v size="$size" 'BEGIN {
        cs = c == "" ? "n/a" : sprintf("%.2f", c * 1e9 / size)
        fs = f == "" ? "n/a" : sprintf("%.2f", f * 1e9 / size)
        r = (c == "" || f == "" || f == 0) ? "n/a" : sprintf("%.2f", c / f)
        printf "| %s | %s | %s | %s | %s | %s |", client, cap, n, cs, fs, r }')"
    done
  done
done
say ""
say "load average at the end: $(load)"
