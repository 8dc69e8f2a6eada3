# Sourced by the CI scripts. limit SECONDS COMMAND... runs the command under a time limit
# (ORVEX_STEP_LIMIT_SCALE multiplies every limit on a slow machine): after SECONDS it is stopped
# (TERM, then KILL 30 s later, its whole process group) and a line naming it goes to standard error,
# so a step that hangs fails the run instead of holding CI. Returns the command's status (124 or
# 137 when it was stopped).
limit() {
  local seconds=$(($1 * ${ORVEX_STEP_LIMIT_SCALE:-1}))
  shift
  local rc=0
  timeout -k 30 "$seconds" "$@" || rc=$?
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    echo "TIME LIMIT: '$*' still ran after ${seconds} s and was stopped" >&2
  fi
  return $rc
}
