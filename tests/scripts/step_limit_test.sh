#!/usr/bin/env bash
# A step that overruns its limit is stopped, with its process group, fails with a line that names it,
# and a step within its limit keeps its own status; and no long step of the CI scripts runs without
# a limit (a hung headless suite once held CI with no end).
set -uo pipefail
root=${1:?usage: step_limit_test.sh SOURCE_DIR}
cd "$root"
fail=0
check() {  # description, condition...
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what" >&2
    fail=1
  fi
}

# shellcheck source=/dev/null
source scripts/step-limit.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A hung step with a child that would outlive it.
start=$SECONDS
limit 1 bash -c 'sleep 30 & echo $! >"$1"; sleep 30' _ "$work/child" 2>"$work/err"
rc=$?
check "an overrun step fails with 124 (got $rc)" test "$rc" = 124
check "an overrun step is stopped at its limit" test $((SECONDS - start)) -lt 10
check "the stop names the step" grep -q "TIME LIMIT: 'bash -c" "$work/err"
sleep 0.2
# Gone, or a zombie nobody reaps (a container's first process may not).
check "the step's children are stopped with it" bash -c '! ps -o stat= -p "$(cat "$1")" | grep -qv Z' _ "$work/child"

limit 5 bash -c 'exit 3' 2>"$work/err"
rc=$?
check "a step within its limit keeps its status (got $rc)" test "$rc" = 3
check "a step within its limit says nothing" test ! -s "$work/err"
ORVEX_STEP_LIMIT_SCALE=3 limit 1 sleep 2
check "the scale stretches every limit" test $? = 0

# Every build, test run and sub-script of the CI scripts runs under a limit.
for script in scripts/test.sh scripts/ordinary-user.sh; do
  unbounded=$(grep -nE '^\s*(if\s+)?(ninja|ctest|cmake|bash scripts/|as_user\s|flock|"\$ro/)' "$script" |
    grep -vE '(^|\s)limit\s|as_user\s+[0-9]+\s' || true)
  check "$script: steps without a time limit: $unbounded" test -z "$unbounded"
done

exit $fail
