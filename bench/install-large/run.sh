#!/usr/bin/env bash
# A release the size of a real game: a ~6 GiB archive of mostly incompressible data (one file above
# 4 GiB, one below 2 GiB and 10,000 small files), installed without a window (orvex-headless)
# against the same work done by the usual tools, side by side in one run:
#   pieces:  orvex-headless against a host that serves ranges, and aria2c -x4 -s4 + 7zz x
#   whole:   orvex-headless against a host that ignores Range, and curl + 7zz x
#   killed:  orvex-headless killed (-9) at 10 %, 50 % and 90 % of the archive, then run again:
#            the bytes the host sent beyond one archive, against the piece size
# Wall seconds and peak RSS (/usr/bin/time) for each; every installed tree is compared with the game
# folder. Needs about 30 GiB free in the work folder. Not part of the test command.
#
#   bench/install-large/run.sh [work folder]      (default: $TMPDIR/orvex-bench-large)
#
# Environment: ORVEX_BIN a folder with prebuilt orvex-headless and orvex-release-gen (built with
# $work/ca/ca.pem as their roots) instead of building them; RUNS (default 1) runs per side (0: only the killed runs); SIDES (default
# "pieces whole killed") which of the three to run; SIZE=small a 1.3 GiB variant of the same shape
# (a file of 1 GiB + 12,345 bytes, one of 256 MiB - 1, 2,000 small files) for a quicker look. The
# data is random, so the archive is stored (7-Zip's
# copy method, what LZMA2 falls back to for incompressible chunks anyway): packing 6 GiB with LZMA2
# takes tens of minutes and gains nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-${TMPDIR:-/tmp}/orvex-bench-large}
runs=${RUNS:-1}
sides=${SIDES:-pieces whole killed}
size=${SIZE:-large}
build=$root/build/bench-install
ca=$work/ca
port_https=28743
port_whole=28744
port_http=28780
piece=$((4 * 1024 * 1024))

mkdir -p "$work"
bash "$root/scripts/make-ca.sh" "$ca" "Orvex Bench CA"
if [ -n "${ORVEX_BIN:-}" ]; then
  # Prebuilt programs (another commit's, to compare two): their embedded roots must be $work/ca's.
  headless=$ORVEX_BIN/orvex-headless release_gen=$ORVEX_BIN/orvex-release-gen
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEX_DEVELOPMENT=ON -DORVEX_BUILD_UI=OFF \
    -DORVEX_BUILD_TESTS=OFF -DORVEX_CA_BUNDLE="$ca/ca.pem" -Wno-dev >/dev/null
  ninja -C "$build" -j2 orvex-headless orvex-release-gen >/dev/null
  headless=$build/tools/headless/orvex-headless release_gen=$build/tools/release-gen/orvex-release-gen
fi

host=$work/host
game=$work/game
case $size in
  small) big=$((1024 * 1024 * 1024 + 12345)) mid=$((256 * 1024 * 1024 - 1)) files=2000 ;;
  *) big=$((4 * 1024 * 1024 * 1024 + 12345)) mid=$((2 * 1024 * 1024 * 1024 - 1)) files=10000 ;;
esac
shape="$size-2 stored"
if [ ! -f "$host/1/aldmoor.7z" ] || [ "$(cat "$work/shape" 2>/dev/null)" != "$shape" ]; then
  rm -rf "$host" "$game"
  "$release_gen" --out "$work/small-host" --make-game "$game" \
    --files "$files" --file-size 2048 --level 1 >/dev/null
  rm -rf "$work/small-host"
  mkdir -p "$game/data/large"
  head -c "$big" /dev/urandom >"$game/data/large/above4g.bin"
  head -c "$mid" /dev/urandom >"$game/data/large/below2g.bin"
  rm -f "$work/stored.7z"
  (cd "$game" && 7zz a -t7z -mx=0 -bd -bso0 -bsp0 "$work/stored.7z" .)
  "$release_gen" --out "$host" --archive "$work/stored.7z" >/dev/null
  echo "$shape" >"$work/shape"
fi
archive_bytes=$(stat -c %s "$host/1/aldmoor.7z")
echo "archive: $archive_bytes bytes, stored; game folder $(du -sh "$game" | cut -f1)"
grep -a 'aldmoor.7z' "$host"/*/checkdownloadlist.dat | head -1

# shellcheck source=scripts/nginx-conf.sh
. "$root/scripts/nginx-conf.sh"
write_nginx_conf "$work/nginx" "$work/nginx/access.log sent" <<CONF
  server { listen 127.0.0.1:$port_https ssl; root $host;
           ssl_certificate $ca/server.pem; ssl_certificate_key $ca/server.key; }
  server { listen 127.0.0.1:$port_whole ssl; root $host; max_ranges 0;
           ssl_certificate $ca/server.pem; ssl_certificate_key $ca/server.key; }
  server { listen 127.0.0.1:$port_http; root $host; }
CONF
# The access log's format must be known before the line that uses it.
sed -i "s|^http {|http {\n  log_format sent '\$body_bytes_sent \$request_uri';|" "$work/nginx/nginx.conf"
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null || true; wait $nginx_pid 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  (exec 3<>/dev/tcp/127.0.0.1/$port_https) 2>/dev/null && break
  sleep 0.1
done

config() {  # port
  cat <<INI
[config]
domainurl=https://127.0.0.1:$1/
sourceip=https://127.0.0.1:$1/
domainurlhttp=http://127.0.0.1:$port_http/
sourceiphttp=http://127.0.0.1:$port_http/
installpath=Games/Aldmoor
[lnks]
isnormal=0
playlnkname=Aldmoor
INI
}
config "$port_https" >"$work/config-pieces.ini"
config "$port_whole" >"$work/config-whole.ini"
export XDG_CONFIG_HOME=$work/home/config TMPDIR=$work/tmp
mkdir -p "$XDG_CONFIG_HOME" "$TMPDIR"
echo "XDG_DESKTOP_DIR=\"$work/home/desktop\"" >"$XDG_CONFIG_HOME/user-dirs.dirs"

packages() {  # port
  for p in glim.pkd data.pkd glim_1.pkd data_1.pkd; do echo "https://127.0.0.1:$1/2/$p"; done
}

# "wall-seconds peak-RSS-KiB" of a command; its output goes to the log named first. The page cache is
# written back first, so that no side pays for the other's writes.
measure() {
  local log=$1
  shift
  sync
  /usr/bin/time -f '%e %M' -o "$log.time" "$@" >"$log" 2>&1 || true
  tail -n 1 "$log.time"
}

same_tree() {  # installed folder
  diff -r "$game" "$1" -x '*.pkd' -x '*.ran' >/dev/null 2>&1 && echo identical || echo DIFFERENT
}

printf '%-34s %10s %12s %s\n' "run" "wall s" "peak RSS MiB" "tree"
row() {  # name, "seconds kib", tree
  # shellcheck disable=SC2086
  set -- "$1" $2 "$3"
  printf '%-34s %10s %12s %s\n' "$1" "$2" "$(($3 / 1024))" "$4"
}
has() { case " $sides " in *" $1 "*) return 0 ;; esac; return 1; }
for i in $(seq 1 "$runs"); do
  if has pieces; then
    rm -rf "$work/install" "$work/home/desktop"
    r=$(measure "$work/headless-pieces-$i.log" "$headless" "$work/config-pieces.ini" "$work/install")
    row "orvex-headless, pieces #$i" "$r" "$(same_tree "$work/install")"
    rm -rf "$work/install"

    rm -rf "$work/pair"
    mkdir -p "$work/pair/dl"
    packages "$port_https" >"$work/pair/urls"
    r=$(measure "$work/aria2-$i.log" bash -c "cd '$work/pair/dl' && aria2c -q -x4 -s4 --ca-certificate='$ca/ca.pem' \
          https://127.0.0.1:$port_https/1/aldmoor.7z && aria2c -q --ca-certificate='$ca/ca.pem' -i ../urls \
          && 7zz x -y -bso0 -bsp0 -o'$work/pair/out' aldmoor.7z")
    row "aria2c -x4 -s4 + 7zz x #$i" "$r" "$(same_tree "$work/pair/out")"
    rm -rf "$work/pair"
  fi
  if has whole; then
    rm -rf "$work/install"
    r=$(measure "$work/headless-whole-$i.log" "$headless" "$work/config-whole.ini" "$work/install")
    row "orvex-headless, host ignores Range #$i" "$r" "$(same_tree "$work/install")"
    rm -rf "$work/install"

    mkdir -p "$work/pair/dl"
    r=$(measure "$work/curl-$i.log" bash -c "cd '$work/pair/dl' && curl -sf --cacert '$ca/ca.pem' --remote-name-all \
          https://127.0.0.1:$port_whole/1/aldmoor.7z $(packages "$port_whole" | tr '\n' ' ') \
          && 7zz x -y -bso0 -bsp0 -o'$work/pair/out' aldmoor.7z")
    row "curl + 7zz x #$i" "$r" "$(same_tree "$work/pair/out")"
    rm -rf "$work/pair"
  fi
done

# Bytes the host sent for the archive since the log was last emptied.
archive_sent() {
  awk '$2 ~ /aldmoor\.7z$/ { s += $1 } END { printf "%.0f\n", s }' "$work/nginx/access.log"
}
has killed || exit 0
echo
printf '%-34s %14s %14s %s\n' "killed at" "sent again" "in pieces" "tree"
for at in 10 50 90; do
  rm -rf "$work/install"
  : >"$work/nginx/access.log"
  "$headless" "$work/config-pieces.ini" "$work/install" >"$work/killed-$at.log" 2>&1 &
  pid=$!
  until grep -q "^phase: archive $at%" "$work/killed-$at.log" 2>/dev/null || ! kill -0 $pid 2>/dev/null; do
    sleep 0.05
  done
  kill -9 $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  "$headless" "$work/config-pieces.ini" "$work/install" >"$work/rerun-$at.log" 2>&1 || true
  sent=$(archive_sent)
  again=$((sent - archive_bytes))
  printf '%-34s %14s %14s %s\n' "archive $at %" "$again" "$(echo "scale=2; $again / $piece" | bc)" \
    "$(same_tree "$work/install")"
done
rm -rf "$work/install"
