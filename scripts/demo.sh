#!/usr/bin/env bash
# The installer's main job on the built-in demo: builds the demo configuration (content hosts on
# loopback), starts the local content hosts and runs an installation.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
mkdir -p build
cmake -S . -B build/demo -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_CONFIG=demo \
  -DORVEX_BUILD_TESTS=OFF -DORVEX_BUILD_BENCH=OFF >build/demo.configure.log
ninja -C build/demo
if [ -x build/demo/app/orvex ]; then
  exec bash scripts/run-demo.sh
fi
echo "demo: the build is ready; the installer's window and the demo content hosts are not part of this build yet." >&2
