#!/usr/bin/env bash
# NN_Down_nn against `curl --parallel`: four files of 256 MiB from one loopback nginx over HTTPS,
# side by side, several rounds. Prints throughput and CPU seconds of each client and their ratios
# (goal: NN at least curl's throughput with at most its CPU time).
#
#   bash bench/https-nn/run.sh [MiB per file (256)] [files (4)] [rounds (5)]
# Environment: BUILD (default build/bench-https) is configured as an optimised build if needed;
# TOOL=1 measures the nn-down command (its start and end included) instead of the library call.
# Needs about (files x MiB x 3) of free space under $TMPDIR (default /tmp).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD:-build/bench-https}

for cmd in nginx curl openssl; do
  command -v "$cmd" >/dev/null || { echo "missing: $cmd (run scripts/install-deps.sh)" >&2; exit 1; }
done

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DORVEX_DEVELOPMENT=ON -DORVEX_BUILD_UI=OFF >/dev/null
fi
if [ "${TOOL:-0}" = 1 ]; then
  ninja -C "$build" bench_https_nn nn-down >/dev/null
  export ORVEX_BENCH_NN_DOWN="$PWD/$build/tools/nn-down/nn-down"
else
  ninja -C "$build" bench_https_nn >/dev/null
fi
"$build/bench/https-nn/bench_https_nn" "${1:-256}" "${2:-4}" "${3:-5}"
