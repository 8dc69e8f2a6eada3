#!/usr/bin/env bash
# Runs the whole fault matrix (every fault at every phase, 20 kills per nn-down row) and writes its
# Markdown table. Root is needed for the disk rows (a size-limited tmpfs, a read-only bind mount);
# without it they are reported as skipped.
#   scripts/fault-matrix.sh [TABLE.md] [more orvex-fault-matrix arguments, e.g. --row kill@list]
# BUILD selects the build tree (default build/asan, configured as scripts/test.sh does).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD:-build/asan}
table=${1:-$build/fault-matrix.md}
shift || true

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"

if [ ! -f "$build/build.ninja" ]; then
  mkdir -p "$(dirname "$build")"
  cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Debug -DORVEX_SANITIZE=ON -DORVEX_DEVELOPMENT=ON -DORVEX_BUILD_BENCH=OFF \
    >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
fi
ninja -C "$build" orvex-fault-matrix orvex-headless-under-test nn-down-under-test
work=$(mktemp -d /tmp/orvex-fault-matrix.XXXXXX)
status=0
"$build/tests/faults/orvex-fault-matrix" \
  --headless "$build/tests/faults/orvex-headless-under-test" \
  --nn-down "$build/tests/faults/nn-down-under-test" \
  --work "$work" --table "$table" "$@" || status=$?
echo "fault matrix: table in $table, rows' logs in $work" >&2
exit $status
