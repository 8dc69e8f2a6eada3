#!/usr/bin/env bash
# A whole installation without a window (orvex-headless) against the same work done by the usual
# tools: curl fetching the archive and the four packages over HTTPS, then 7zz extracting the
# archive. One loopback nginx serves a ~1 GiB release. Not part of the test command.
#
#   bench/install/run.sh [work folder]      (default: $TMPDIR/orvex-bench-install)
#
# Environment: FILES (default 1024) and FILE_SIZE (default 1048576) shape the game folder, LEVEL
# (default 1) is the 7zz level, RUNS (default 3) the runs per side, PEERS=0 leaves out the curl and
# 7zz side. The bench build embeds a CA made for it, so orvex-headless trusts the loopback host as
# the product trusts its real hosts. Each run's start and end (`date +%s.%N`) are kept in
# WORK/<side>-<run>.log.span, for benches that time other work during a run. BUILD (default
# build/bench-install) is the build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-${TMPDIR:-/tmp}/orvex-bench-install}
files=${FILES:-1024}
size=${FILE_SIZE:-1048576}
level=${LEVEL:-1}
runs=${RUNS:-3}
peers=${PEERS:-1}
build=${BUILD:-$root/build/bench-install}
ca=$work/ca
port_https=28643
port_http=28680

mkdir -p "$work"
bash "$root/scripts/make-ca.sh" "$ca" "Orvex Bench CA"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEX_DEVELOPMENT=ON -DORVEX_BUILD_UI=OFF \
  -DORVEX_BUILD_TESTS=OFF -DORVEX_CA_BUNDLE="$ca/ca.pem" -Wno-dev >/dev/null
ninja -C "$build" -j2 orvex-headless orvex-release-gen >/dev/null

host=$work/host
if [ ! -f "$host/1/aldmoor.7z" ] || [ "$(cat "$work/shape" 2>/dev/null)" != "$files $size $level" ]; then
  rm -rf "$host" "$work/game"
  "$build/tools/release-gen/orvex-release-gen" --out "$host" --make-game "$work/game" \
    --files "$files" --file-size "$size" --level "$level" >/dev/null
  echo "$files $size $level" >"$work/shape"
fi
echo "archive: $(du -h "$host/1/aldmoor.7z" | cut -f1) packed, $files files of $size bytes, 7zz level $level"

# shellcheck source=scripts/nginx-conf.sh
. "$root/scripts/nginx-conf.sh"
write_nginx_conf "$work/nginx" off <<CONF
  server { listen 127.0.0.1:$port_https ssl; root $host;
           ssl_certificate $ca/server.pem; ssl_certificate_key $ca/server.key; }
  server { listen 127.0.0.1:$port_http; root $host; }
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null || true; wait $nginx_pid 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  (exec 3<>/dev/tcp/127.0.0.1/$port_https) 2>/dev/null && break
  sleep 0.1
done

cat >"$work/config.ini" <<INI
[config]
domainurl=https://127.0.0.1:$port_https/
sourceip=https://127.0.0.1:$port_https/
domainurlhttp=http://127.0.0.1:$port_http/
sourceiphttp=http://127.0.0.1:$port_http/
installpath=Games/Aldmoor
[lnks]
isnormal=0
playlnkname=Aldmoor
INI
# Desktop entries, key store and reports stay inside the work folder.
export XDG_CONFIG_HOME=$work/home/config TMPDIR=$work/tmp
mkdir -p "$XDG_CONFIG_HOME" "$TMPDIR"
echo "XDG_DESKTOP_DIR=\"$work/home/desktop\"" >"$XDG_CONFIG_HOME/user-dirs.dirs"

urls="https://127.0.0.1:$port_https/1/aldmoor.7z"
for p in glim.pkd data.pkd glim_1.pkd data_1.pkd; do
  urls="$urls https://127.0.0.1:$port_https/2/$p"
done

# Wall seconds of a command; its output goes to the log named first. Each side starts with the
# page cache written back, so that neither pays for the other's 1.5 GB of writes.
measure() {
  local log=$1 start end
  shift
  sync
  start=$(date +%s.%N)
  "$@" >"$log" 2>&1 || true
  end=$(date +%s.%N)
  echo "$start $end" >"$log.span"
  echo "$end - $start" | bc
}

printf '%-26s %s\n' "run" "wall seconds"
for i in $(seq 1 "$runs"); do
  rm -rf "$work/install" "$work/home/desktop"
  t=$(measure "$work/headless-$i.log" "$build/tools/headless/orvex-headless" "$work/config.ini" "$work/install")
  [ -f "$work/install/play.exe" ] || { echo "orvex-headless did not install, see $work/headless-$i.log" >&2; exit 1; }
  printf '%-26s %s\n' "orvex-headless #$i" "$t"
  [ "$peers" = 0 ] && continue

  rm -rf "$work/curl"
  mkdir -p "$work/curl/dl"
  t=$(measure "$work/curl-$i.log" bash -c "cd '$work/curl/dl' && curl -sf --cacert '$ca/ca.pem' --parallel --remote-name-all $urls \
        && 7zz x -y -bso0 -bsp0 -o'$work/curl/out' aldmoor.7z")
  [ -f "$work/curl/out/play.exe" ] || { echo "curl + 7zz did not install" >&2; exit 1; }
  printf '%-26s %s\n' "curl --parallel + 7zz x #$i" "$t"
done
diff -r "$work/game" "$work/install" -x '*.pkd' >/dev/null && echo "installed tree identical to the game folder"
