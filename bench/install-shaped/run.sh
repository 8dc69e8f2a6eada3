#!/usr/bin/env bash
# A whole installation on a shaped host: orvex-headless against `aria2c -x4 -s4 -k1M` of the same
# five files followed by `7zz x`, and against aria2c's download alone, side by side in one run. One
# loopback nginx serves the release over HTTPS and caps every connection (limit_rate). Prints each
# run's wall time, CPU seconds and peak RSS of every client, when the archive's last byte arrived
# and the installer's phases, and both ratios.
#
#   bash bench/install-shaped/run.sh [runs (3)] [rate (3m)] [files (144)] [file size (1048576)] [level (5)]
# The defaults make a 77 MB archive (half random, half repetitive data at 7zz -mx=5).
# Environment: BUILD (default build/bench-https) is configured as an optimised build if needed.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD:-build/bench-https}

for cmd in nginx aria2c 7zz openssl; do
  command -v "$cmd" >/dev/null || { echo "missing: $cmd (run scripts/install-deps.sh)" >&2; exit 1; }
done

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DORVEX_DEVELOPMENT=ON -DORVEX_BUILD_UI=OFF >/dev/null
fi
ninja -C "$build" bench_install_shaped >/dev/null
"$build/bench/install-shaped/bench_install_shaped" "$@"
