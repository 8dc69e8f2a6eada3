#!/usr/bin/env bash
# Extraction of a ~1 GiB 7z archive (LZMA2, many files, made by 7zz) by the installer's ExtractArchive
# against 7zz itself, side by side with hyperfine. Not part of the test command.
#
#   bench/extract/run.sh [work folder]      (default: $TMPDIR/orvex-bench-extract)
#
# Environment: ORVEX_BIN a folder with prebuilt orvex-extract and orvex-release-gen instead of
# building them; FILES (default 1024) and FILE_SIZE (default 1048576) shape the game folder; LEVEL
# (default 1) is the 7zz compression level; RUNS (default 3) and WARMUP (default 1) the hyperfine
# runs per command. TEXT_FILES (default 256, 0 to skip) files of 1 MiB of text packed at -mx=5 make a
# second archive, where decoding rather than writing decides. MANY=1 is the many-files case instead:
# 100,000 files of 2 KiB (FILES and FILE_SIZE still choose), no text archive.
#
# "installer's extraction" is orvex-extract --staged: the staging tree, the progress sink posting
# every report, and the commit by rename, as the installer does once the archive is verified.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-${TMPDIR:-/tmp}/orvex-bench-extract}
if [ "${MANY:-0}" = 1 ]; then
  files=${FILES:-100000}
  size=${FILE_SIZE:-2048}
  TEXT_FILES=0
else
  files=${FILES:-1024}
  size=${FILE_SIZE:-1048576}
fi
level=${LEVEL:-1}
runs=${RUNS:-3}
warmup=${WARMUP:-1}
build=$root/build/bench-extract

if [ -n "${ORVEX_BIN:-}" ]; then
  # Prebuilt orvex-extract and orvex-release-gen (another commit's, to compare two).
  extract=$ORVEX_BIN/orvex-extract release_gen=$ORVEX_BIN/orvex-release-gen
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEX_DEVELOPMENT=ON -DORVEX_BUILD_UI=OFF \
    -DORVEX_BUILD_TESTS=OFF -Wno-dev >/dev/null
  ninja -C "$build" -j2 orvex-extract orvex-release-gen >/dev/null
  extract=$build/bench/extract/orvex-extract release_gen=$build/tools/release-gen/orvex-release-gen
fi

mkdir -p "$work"
archive=$work/host/1/aldmoor.7z
if [ ! -f "$archive" ] || [ "$(cat "$work/shape" 2>/dev/null)" != "$files $size $level" ]; then
  rm -rf "$work/host" "$work/game"
  "$release_gen" --out "$work/host" --make-game "$work/game" \
    --files "$files" --file-size "$size" --level "$level"
  echo "$files $size $level" >"$work/shape"
fi
echo "archive: $(du -h "$archive" | cut -f1) packed, $files files of $size bytes, 7zz level $level"

hyperfine --runs "$runs" --warmup "$warmup" --export-markdown "$work/result.md" \
  --prepare "rm -rf '$work/out'" \
  -n "7zz x" "7zz x -y -bso0 -bsp0 -o'$work/out' '$archive'" \
  -n "7zz x -mmt1" "7zz x -y -mmt1 -bso0 -bsp0 -o'$work/out' '$archive'" \
  -n "ExtractArchive" "'$extract' '$work/out/' '$archive' >/dev/null" \
  -n "installer's extraction" "'$extract' --staged '$work/out/' '$archive' >/dev/null 2>&1"

# The extracted tree (the last command's, staged and committed) must equal the game folder.
diff -r "$work/game" "$work/out" >/dev/null && echo "output identical to the game folder"
cat "$work/result.md"

text_files=${TEXT_FILES:-256}
[ "$text_files" -gt 0 ] || exit 0
text_archive=$work/text/aldmoor.7z
if [ ! -f "$text_archive" ] || [ "$(cat "$work/text/shape" 2>/dev/null)" != "$text_files" ]; then
  rm -rf "$work/text"
  mkdir -p "$work/text/game"
  python3 - "$work/text/game" "$text_files" <<'PY'
import random, sys
folder, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(5)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9))) for _ in range(5000)]
for i in range(count):
    out, size = [], 0
    while size < 1 << 20:
        line = ' '.join(rng.choice(words) for _ in range(rng.randint(4, 14))) + '\n'
        out.append(line)
        size += len(line)
    with open(f'{folder}/text{i:04d}.txt', 'w') as f:
        f.write(''.join(out)[:1 << 20])
PY
  (cd "$work/text/game" && 7zz a -t7z -mx=5 -bd -bso0 -bsp0 ../aldmoor.7z .)
  echo "$text_files" >"$work/text/shape"
fi
echo "text archive: $(du -h "$text_archive" | cut -f1) packed, $text_files files of 1 MiB of text, 7zz -mx=5"
hyperfine --runs "$runs" --warmup "$warmup" --export-markdown "$work/text-result.md" \
  --prepare "rm -rf '$work/text/out'" \
  -n "7zz x" "7zz x -y -bso0 -bsp0 -o'$work/text/out' '$text_archive'" \
  -n "7zz x -mmt1" "7zz x -y -mmt1 -bso0 -bsp0 -o'$work/text/out' '$text_archive'" \
  -n "ExtractArchive" "'$extract' '$work/text/out/' '$text_archive' >/dev/null"
diff -r "$work/text/game" "$work/text/out" >/dev/null && echo "output identical to the text folder"
cat "$work/text-result.md"
