#!/usr/bin/env bash
# Builds each libFuzzer target under tests/fuzz with clang and runs it for a short fixed number of
# runs over its seed corpus (tests/fuzz/<target>_corpus). Any crash fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${FUZZ_BUILD_DIR:-$root/build/fuzz}
runs=${FUZZ_RUNS:-20000}
mkdir -p "$out"

# The targets exercise the engine's insides, so its own headers are open to them.
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root"
  -DORVEX_DOWN_INTERNAL)

# target name, then the product sources (or objects) it needs
build() {
  local name=$1
  shift
  clang++ "${flags[@]}" -o "$out/$name" "tests/fuzz/$name.cpp" "$@"
}

# The engine is linked whole by the targets that need more than a file or two: its objects (and the
# platform's) are compiled once per run, instrumented for coverage but without libFuzzer's main.
objdir="$out/obj"
rm -rf "$objdir"
mkdir -p "$objdir"
engine_objects=()
for src in down/*.cpp platform/fd_io.cpp platform/files.cpp platform/resources.cpp platform/text.cpp; do
  obj="$objdir/$(echo "$src" | tr '/' '_').o"
  clang++ "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -c "$src" -o "$obj"
  engine_objects+=("$obj")
done
engine_libs=(-lcurl -lssl -lcrypto -lproxy -lpthread)

build list_parse_fuzz workflow/download_list.cpp platform/text.cpp
build progress_log_fuzz "${engine_objects[@]}" "${engine_libs[@]}"
build http_parse_fuzz down/http_parse.cpp
build ini_fuzz platform/ini.cpp platform/text.cpp platform/fd_io.cpp
build url_split_fuzz "${engine_objects[@]}" "${engine_libs[@]}"
build proxy_value_fuzz "${engine_objects[@]}" "${engine_libs[@]}"
build piece_record_fuzz "${engine_objects[@]}" "${engine_libs[@]}"
build archive_index_fuzz workflow/archive_index.cpp workflow/file_hash.cpp platform/fd_io.cpp -lz

status=0
for target in list_parse_fuzz progress_log_fuzz http_parse_fuzz ini_fuzz url_split_fuzz proxy_value_fuzz \
  piece_record_fuzz archive_index_fuzz; do
  corpus="$out/${target}_corpus"
  rm -rf "$corpus"
  cp -r "tests/fuzz/${target}_corpus" "$corpus"
  echo "fuzz: $target ($runs runs)"
  if ! "$out/$target" -runs="$runs" -max_len=4096 -timeout=10 -artifact_prefix="$out/$target-" "$corpus" >"$out/$target.log" 2>&1; then
    tail -n 40 "$out/$target.log"
    status=1
  fi
done
exit $status
