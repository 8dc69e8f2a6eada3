#!/usr/bin/env bash
# Runs every test of the project on a fresh machine: installs the packages, checks formatting,
# builds the sanitizer builds and runs each suite in the build it needs.
#   build/asan   Debug, AddressSanitizer + UndefinedBehaviorSanitizer: every suite except those
#                labelled webengine (Qt's web engine does not run under ASan)
#   build/tsan   Debug, ThreadSanitizer, no window: the suites labelled tsan (the engine's threads)
#   build/plain  RelWithDebInfo: the suites labelled webengine
# Any failure, sanitizer report included, makes the script exit non-zero.
# Every step runs under a time limit (scripts/step-limit.sh): a step that hangs fails the run with a
# line naming it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

source scripts/step-limit.sh

limit 1800 bash scripts/install-deps.sh
limit 300 bash scripts/check-format.sh

jobs=$(nproc 2>/dev/null || echo 2)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export QT_QPA_PLATFORM=offscreen
# The install script has installed every tool a test needs: a test that would skip for a missing
# one fails instead.
export ORVEX_REQUIRE_TOOLS=1

# Lists the tests of the last CTest run in a tree that skipped, each with its reason.
report_skips() {  # build dir
  local log=$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  awk '/: Skipped$/ { where = $0; getline; print "skipped: " where " " $0 }' "$log"
}

configure() {  # dir, extra cmake arguments...
  local dir=$1
  shift
  limit 600 cmake -S . -B "$dir" -G Ninja -Wno-dev -DORVEX_DEVELOPMENT=ON "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
}

mkdir -p build
status=0

configure build/asan -DCMAKE_BUILD_TYPE=Debug -DORVEX_SANITIZE=ON -DORVEX_BUILD_BENCH=OFF
limit 7200 ninja -C build/asan
limit 5400 ctest --test-dir build/asan -LE 'webengine|faults|large' -j"$jobs" --output-on-failure --timeout 600 || status=1
report_skips build/asan
# The reduced fault matrix, one row at a time: its rows time phases of real installations.
limit 3600 ctest --test-dir build/asan -L faults -j1 --output-on-failure --timeout 600 || status=1
report_skips build/asan
# A release the size of a real game (about 18 GiB written): alone, so that no other suite waits on
# its disk.
limit 2400 ctest --test-dir build/asan -L large -j1 --output-on-failure --timeout 1500 || status=1
report_skips build/asan

configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DORVEX_TSAN=ON -DORVEX_BUILD_UI=OFF -DORVEX_BUILD_BENCH=OFF
limit 5400 ninja -C build/tsan tsan_suites
if limit 120 ctest --test-dir build/tsan -N -L tsan | grep -q 'Total Tests: [1-9]'; then
  limit 3600 ctest --test-dir build/tsan -L tsan -j"$jobs" --output-on-failure --timeout 600 || status=1
  report_skips build/tsan
fi

if [ -d ui ] && grep -rqs webengine tests --include=CMakeLists.txt; then
  configure build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_BUILD_BENCH=OFF
  # Only what the web-engine suites need: their folders' targets and the suites labelled so.
  targets=(webengine_suites)
  for d in tests/ui tests/e2e tests/app; do
    [ -f "$d/CMakeLists.txt" ] && targets+=("$d/all")
  done
  limit 7200 ninja -C build/plain "${targets[@]}"
  limit 2400 ctest --test-dir build/plain -L webengine -j1 --output-on-failure --timeout 600 || status=1
  report_skips build/plain
fi

# The packaged installer run by an ordinary user from a read-only folder (root makes that user).
if [ "$(id -u)" = 0 ] && [ -x scripts/ordinary-user.sh ]; then
  limit 5400 bash scripts/ordinary-user.sh build/asan || status=1
  # The same packages built again in another folder give the same bytes.
  ORVEX_CONFIG=demo ORVEX_CA_BUNDLE="$root/build/demo-ca/ca.pem" limit 2400 bash scripts/package-repro.sh \
    build/package-demo build/package-demo-repro || status=1
fi

if [ -x scripts/fuzz.sh ]; then
  limit 3600 bash scripts/fuzz.sh || status=1
fi

if [ $status -ne 0 ]; then
  echo "tests failed" >&2
fi
exit $status
