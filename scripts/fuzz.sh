#!/usr/bin/env bash
# Builds each libFuzzer target under tests/fuzz with clang and runs it for a short fixed number of
# runs over its seed corpus (tests/fuzz/<target>_corpus). Any crash fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${FUZZ_BUILD_DIR:-$root/build/fuzz}
runs=${FUZZ_RUNS:-20000}
mkdir -p "$out"

flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root")

# target name, then the product sources it needs
build() {
  local name=$1
  shift
  clang++ "${flags[@]}" -o "$out/$name" "tests/fuzz/$name.cpp" "$@"
}

build list_parse_fuzz workflow/download_list.cpp platform/text.cpp

status=0
for target in list_parse_fuzz; do
  corpus="$out/${target}_corpus"
  rm -rf "$corpus"
  cp -r "tests/fuzz/${target}_corpus" "$corpus"
  echo "fuzz: $target ($runs runs)"
  if ! "$out/$target" -runs="$runs" -max_len=4096 -timeout=10 "$corpus" >"$out/$target.log" 2>&1; then
    tail -n 40 "$out/$target.log"
    status=1
  fi
done
exit $status
