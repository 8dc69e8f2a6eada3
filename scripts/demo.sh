#!/usr/bin/env bash
# The installer's main job on the built-in demo: builds the demo configuration (content hosts on
# loopback, a demo CA embedded as the trusted roots), starts the local content hosts and the
# statistics receiver and runs an installation (scripts/run-demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
mkdir -p build
# The demo hosts' certificate chains to this CA, which the demo build embeds instead of the system's.
bash scripts/make-ca.sh build/demo-ca "Orvex Demo CA"
cmake -S . -B build/demo -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_CONFIG=demo \
  -DORVEX_CA_BUNDLE="$(pwd)/build/demo-ca/ca.pem" \
  -DORVEX_BUILD_TESTS=OFF -DORVEX_BUILD_BENCH=OFF >build/demo.configure.log
ninja -C build/demo orvex orvex-release-gen
if [ -x build/demo/app/orvex ]; then
  exec bash scripts/run-demo.sh
fi
echo "demo: the build is ready; the installer's window and the demo content hosts are not part of this build yet." >&2
