#!/usr/bin/env bash
# Builds the benchmark optimised (no sanitizers) and runs it on a 1 GiB file in the build folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${BUILD_DIR:-build/bench-release}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEX_DEVELOPMENT=ON -DORVEX_BUILD_UI=OFF -DORVEX_BUILD_TESTS=OFF -Wno-dev >/dev/null
ninja -C "$dir" piece_check_bench >/dev/null
exec "$dir/bench/piece-check/piece_check_bench" "$dir/piece-check-1GiB.bin" "${RUNS:-3}"
