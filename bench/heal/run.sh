#!/usr/bin/env bash
# Healing an install folder against installing it afresh: a ~1 GiB release of 2,048 files (every
# other one text, the rest random) packed at -mx=5 with the release generator's solid block size,
# served by a loopback nginx (HTTPS and HTTP on free ports, every request's bytes logged). It
# installs with orvex-headless, checks the healthy folder, damages 1 % of the files (bytes flipped,
# files cut short, files deleted, spread over the tree), heals, and compares the tree with the game
# folder; then times the way round the installer: the whole archive fetched by curl and `7zz t`.
# Not part of the test command.
#
#   bench/heal/run.sh [work folder]      (default: $TMPDIR/orvex-bench-heal)
#
# Environment: FILES (default 2048), FILE_SIZE (default 524288), LEVEL (default 5), SOLID_BLOCK
# (default: the generator's own), DAMAGE (percent of the files, default 1), BUILD (default
# build/bench-heal), HEAL_FLAG (default --heal; set it empty to heal through the ordinary run).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-${TMPDIR:-/tmp}/orvex-bench-heal}
files=${FILES:-2048}
size=${FILE_SIZE:-524288}
level=${LEVEL:-5}
solid=${SOLID_BLOCK:-}
damage=${DAMAGE:-1}
build=${BUILD:-$root/build/bench-heal}
heal_flag=${HEAL_FLAG---heal}
# shellcheck source=bench/heal/common.sh
. "$root/bench/heal/common.sh"

mkdir -p "$work"
echo "load at the start:$(uptime | sed 's/.*load average:/ /')"
heal_build
make_game "$files" "$size"
host=$work/host
shape="$files $size $level ${solid:-default}"
if [ "$(cat "$work/host.shape" 2>/dev/null)" != "$shape" ]; then
  rm -rf "$host"
  "$release_gen" --out "$host" --game "$game" --level "$level" ${solid:+--solid-block "$solid"} >/dev/null
  echo "$shape" >"$work/host.shape"
fi
archive_bytes=$(stat -c %s "$host/1/aldmoor.7z")
echo "release: $(du -sh "$game" | cut -f1) game folder, $files files of $size bytes, archive $archive_bytes bytes" \
  "(7zz -mx=$level, solid block size ${solid:-by default})"

start_nginx "$host"
write_config "$work/config.ini" /
# Desktop entries, key store and reports stay inside the work folder.
export XDG_CONFIG_HOME=$work/home/config TMPDIR=$work/tmp
mkdir -p "$XDG_CONFIG_HOME" "$TMPDIR"
echo "XDG_DESKTOP_DIR=\"$work/home/desktop\"" >"$XDG_CONFIG_HOME/user-dirs.dirs"
install=$work/install
(cd "$game" && find . -type f -print0 | sort -z) >"$work/files.list"
tree_bytes=$(du -sb --apparent-size "$game" | cut -f1)

# A fresh install.
rm -rf "$install" "$work/home/desktop"
sync
sent_bytes >/dev/null
fresh_s=$(seconds_of "$work/fresh.log" "$headless" "$work/config.ini" "$install")
read -r fresh_bytes _ < <(sent_bytes)
[ -f "$install/play.exe" ] || { echo "orvex-headless did not install, see $work/fresh.log" >&2; exit 1; }

# The healthy folder's check, cold and warm, beside cat over the same files.
check_line() { grep '^verify:' "$1" || echo "(no verify line, see $1)"; }
cache=$(drop_caches)
check_cold_s=$(seconds_of "$work/check-cold.log" "$headless" --verify "$work/config.ini" "$install")
read -r check_bytes check_rest < <(sent_bytes)
check_warm_s=$(seconds_of "$work/check-warm.log" "$headless" --verify "$work/config.ini" "$install")
sent_bytes >/dev/null
drop_caches >/dev/null
cat_cold_s=$(seconds_of "$work/cat-cold.log" bash -c "cd '$install' && xargs -0 cat <'$work/files.list' >/dev/null")
cat_warm_s=$(seconds_of "$work/cat-warm.log" bash -c "cd '$install' && xargs -0 cat <'$work/files.list' >/dev/null")
index_bytes=$(sed -nE 's/^verify: whole.* index ([0-9]+) bytes.*/\1/p' "$work/check-cold.log")

# 1 % damaged, what a heal has to fetch for it, then the heal.
damage_folder "$install" "$damage" >"$work/damaged.list"
"$headless" --verify "$work/config.ini" "$install" >"$work/verify-damaged.log" 2>&1 || true
sent_bytes >/dev/null
block_bytes=$(sed -nE 's/^verify:.* a heal fetches .*\(([0-9]+) bytes.*/\1/p' "$work/verify-damaged.log")
sync
# shellcheck disable=SC2086 # an empty flag is the ordinary run
heal_s=$(seconds_of "$work/heal.log" "$headless" $heal_flag "$work/config.ini" "$install")
read -r heal_bytes heal_rest < <(sent_bytes)
heal_line=$(grep -E '^heal:' "$work/heal.log" | tail -1 || echo "(no heal line, see $work/heal.log)")
if diff -rq -x '*.pkd' "$game" "$install" >"$work/diff.log" 2>&1; then
  identical="identical (diff -r, packages aside)"
else
  identical="DIFFERS: $(head -3 "$work/diff.log" | tr '\n' ';')"
fi

# The way round the installer: the whole archive, then 7-Zip's test of it.
rm -f "$work/full.7z"
fetch_s=$(seconds_of "$work/curl.log" curl -sf --cacert "$work/ca/ca.pem" -o "$work/full.7z" \
  "https://127.0.0.1:$port_https/1/aldmoor.7z")
sent_bytes >/dev/null
test_s=$(seconds_of "$work/7zz-t.log" 7zz t -bso0 -bsp0 "$work/full.7z")
rm -f "$work/full.7z"

goal_bytes=$(echo "($block_bytes + $index_bytes) * 1.02 / 1" | bc)
ratio=$(echo "scale=3; $heal_s / $fresh_s" | bc)
rate() { echo "scale=1; $tree_bytes / $1 / 1000000" | bc; }
echo
printf '%-28s %s\n' \
  "damaged" "$(wc -l <"$work/damaged.list") of $files files ($damage %), $(grep -c '^damaged:' "$work/verify-damaged.log") items" \
  "fresh install" "$(printf '%.2f' "$fresh_s") s, $fresh_bytes bytes sent" \
  "heal ($heal_flag)" "$(printf '%.2f' "$heal_s") s, $heal_bytes bytes sent ($heal_rest besides the lists)" \
  "  heal's own account" "$heal_line" \
  "  goal: blocks+index+2 %" "$goal_bytes bytes (blocks $block_bytes, index $index_bytes): $([ "$heal_rest" -le "$goal_bytes" ] && echo met || echo MISSED)" \
  "heal / fresh time" "$ratio (goal 0.2): $([ "$(echo "$ratio <= 0.2" | bc)" = 1 ] && echo met || echo MISSED)" \
  "tree after heal" "$identical" \
  "healthy check" "$check_bytes bytes sent, $check_rest besides the lists (goal <= 1048576): $([ "$check_rest" -le 1048576 ] && echo met || echo MISSED)" \
  "  the check says" "$(check_line "$work/check-cold.log")" \
  "check read rate ($cache)" "$(rate "$check_cold_s") MB/s ($(printf '%.2f' "$check_cold_s") s) against cat $(rate "$cat_cold_s") MB/s ($(printf '%.2f' "$cat_cold_s") s)" \
  "check read rate (warm)" "$(rate "$check_warm_s") MB/s ($(printf '%.2f' "$check_warm_s") s) against cat $(rate "$cat_warm_s") MB/s ($(printf '%.2f' "$cat_warm_s") s)" \
  "whole archive + 7zz t" "$(printf '%.2f' "$(echo "$fetch_s + $test_s" | bc)") s (curl $(printf '%.2f' "$fetch_s") s + 7zz t $(printf '%.2f' "$test_s") s, $(grep -q '^exit' "$work/7zz-t.log" && echo FAILED || echo ok)), $archive_bytes bytes"
echo "load at the end:$(uptime | sed 's/.*load average:/ /')"
