#!/usr/bin/env bash
# Extraction of a ~1 GiB 7z archive (LZMA2, many files, made by 7zz) by the installer's ExtractArchive
# against 7zz itself, side by side with hyperfine. Not part of the test command.
#
#   bench/extract/run.sh [work folder]      (default: $TMPDIR/orvex-bench-extract)
#
# Environment: FILES (default 1024) and FILE_SIZE (default 1048576) shape the game folder; LEVEL
# (default 1) is the 7zz compression level; RUNS (default 3) and WARMUP (default 1) the hyperfine
# runs per command.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-${TMPDIR:-/tmp}/orvex-bench-extract}
files=${FILES:-1024}
size=${FILE_SIZE:-1048576}
level=${LEVEL:-1}
runs=${RUNS:-3}
warmup=${WARMUP:-1}
build=$root/build/bench-extract

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEX_DEVELOPMENT=ON -DORVEX_BUILD_UI=OFF \
  -DORVEX_BUILD_TESTS=OFF -Wno-dev >/dev/null
ninja -C "$build" -j2 orvex-extract orvex-release-gen >/dev/null

mkdir -p "$work"
archive=$work/host/1/aldmoor.7z
if [ ! -f "$archive" ] || [ "$(cat "$work/shape" 2>/dev/null)" != "$files $size $level" ]; then
  rm -rf "$work/host" "$work/game"
  "$build/tools/release-gen/orvex-release-gen" --out "$work/host" --make-game "$work/game" \
    --files "$files" --file-size "$size" --level "$level"
  echo "$files $size $level" >"$work/shape"
fi
echo "archive: $(du -h "$archive" | cut -f1) packed, $files files of $size bytes, 7zz level $level"

hyperfine --runs "$runs" --warmup "$warmup" --export-markdown "$work/result.md" \
  --prepare "rm -rf '$work/out'" \
  -n "7zz x" "7zz x -y -bso0 -bsp0 -o'$work/out' '$archive'" \
  -n "7zz x -mmt1" "7zz x -y -mmt1 -bso0 -bsp0 -o'$work/out' '$archive'" \
  -n "ExtractArchive" "'$build/bench/extract/orvex-extract' '$work/out/' '$archive' >/dev/null"

# The extracted tree must equal the game folder.
diff -r "$work/game" "$work/out" >/dev/null && echo "output identical to the game folder"
cat "$work/result.md"
