#!/usr/bin/env bash
# wait-display.sh COMMAND...: waits until the X server of $DISPLAY answers, then runs the command in
# its place. A fresh X server (the first start on a new machine above all) can take seconds before it
# accepts clients; a window started before that fails with "could not connect to display". Gives up
# loudly after ORVEX_DISPLAY_WAIT seconds (default 60). Start the server with -noreset: an X server
# resets when its last client leaves, and this probe leaving would then race the command's connection.
set -euo pipefail
limit=${ORVEX_DISPLAY_WAIT:-60}
if [ -z "${DISPLAY:-}" ]; then
  echo "wait-display: DISPLAY is not set" >&2
  exit 1
fi
deadline=$((SECONDS + limit))
until xdpyinfo >/dev/null 2>&1 || xdotool getdisplaygeometry >/dev/null 2>&1; do
  if [ $SECONDS -ge $deadline ]; then
    echo "wait-display: the X server of $DISPLAY did not answer within ${limit} s" >&2
    exit 1
  fi
  sleep 0.2
done
exec "$@"
