#!/usr/bin/env bash
# How the release generator's solid block size trades the archive's size against what a heal
# fetches: one game folder packed at each block size, and one install folder with 1 % of its files
# damaged checked against each release by `orvex-headless --verify` (which fetches only the index
# and reports what a heal would fetch). Not part of the test command.
#
#   bench/heal/solid-sweep.sh [work folder]      (default: $TMPDIR/orvex-bench-heal)
#
# The first block size of SIZES is the base the others' archive sizes are compared with. Each
# release is packed once and kept in the work folder (with its pack time) while the shape and level stay.
#
# Environment: FILES (default 2048) and FILE_SIZE (default 524288) shape the game folder (every
# other file text, the rest random), LEVEL (default 5) is the 7zz level, SIZES (default
# "off 64M 16M 4M 1M") the block sizes, DAMAGE (default 1) the percentage of files damaged, BUILD
# (default build/bench-heal) the build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-${TMPDIR:-/tmp}/orvex-bench-heal}
files=${FILES:-2048}
size=${FILE_SIZE:-524288}
level=${LEVEL:-5}
sizes=${SIZES:-off 64M 16M 4M 1M}
damage=${DAMAGE:-1}
build=${BUILD:-$root/build/bench-heal}
# shellcheck source=bench/heal/common.sh
. "$root/bench/heal/common.sh"

mkdir -p "$work/sweep"
heal_build
make_game "$files" "$size"
echo "game folder: $(du -sh "$game" | cut -f1), $files files of $size bytes, every other one text"

# The install folder: the game folder as an installation leaves it, then damaged.
rm -rf "$work/sweep/install"
cp -a "$game" "$work/sweep/install"
damaged=$(damage_folder "$work/sweep/install" "$damage" | wc -l)
echo "damaged $damaged files ($damage %) of the install folder"

start_nginx "$work/sweep"
printf '%-6s %14s %8s %9s %8s %16s %8s\n' block archive "vs off" "pack s" blocks "heal fetches" "of arch"
base=
for s in $sizes; do
  host=$work/sweep/host-$s
  if [ "$(cat "$host.shape" 2>/dev/null)" != "$level $files $size" ]; then
    rm -rf "$host"
    sync
    start=$(date +%s.%N)
    "$release_gen" --out "$host" --game "$game" --level "$level" --solid-block "$s" >/dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc >"$host.seconds"
    echo "$level $files $size" >"$host.shape"
  fi
  bytes=$(stat -c %s "$host/1/aldmoor.7z")
  [ -n "$base" ] || base=$bytes
  write_config "$work/sweep/config-$s.ini" "/host-$s/"
  out=$("$headless" --verify "$work/sweep/config-$s.ini" "$work/sweep/install" 2>&1 || true)
  line=$(grep '^verify:' <<<"$out" || true)
  [ -n "$line" ] || { echo "no verify line for $s:"; echo "$out"; exit 1; }
  echo "$line" >"$host.verify"
  blocks=$(sed -E 's/.* in ([0-9]+ of [0-9]+) blocks.*/\1/' <<<"$line")
  heal=$(sed -E 's/.*\(([0-9]+) bytes, ([0-9.]+)%\).*/\1 \2/' <<<"$line")
  printf '%-6s %14d %7.2f%% %9.1f %8s %16d %7s%%\n' "$s" "$bytes" \
    "$(echo "100 * ($bytes - $base) / $base" | bc -l)" "$(cat "$host.seconds")" \
    "${blocks##* of }" "${heal% *}" "${heal#* }"
done
