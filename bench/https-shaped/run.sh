#!/usr/bin/env bash
# One large file over HTTPS from a loopback nginx that caps every connection (limit_rate), the way a
# long or shaped route caps one TCP connection: NN_Down_nn (in pieces over four connections) against
# `aria2c -x4 -s4 -k4M` and `curl -o`. Prints throughput, CPU seconds and peak RSS of each client
# and the ratios, for each rate.
#
#   bash bench/https-shaped/run.sh [MiB (256)] [rounds (1)] [rate (3m 10m)]...
# Environment: BUILD (default build/bench-https) is configured as an optimised build if needed.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD:-build/bench-https}

for cmd in nginx curl aria2c openssl; do
  command -v "$cmd" >/dev/null || { echo "missing: $cmd (run scripts/install-deps.sh)" >&2; exit 1; }
done

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DORVEX_DEVELOPMENT=ON -DORVEX_BUILD_UI=OFF >/dev/null
fi
ninja -C "$build" bench_https_shaped >/dev/null
"$build/bench/https-shaped/bench_https_shaped" "$@"
