#!/usr/bin/env bash
# The installer as a packaged program run by an ordinary user. Builds the packages of the demo
# configuration (scripts/package.sh, so the demo's loopback hosts serve them) and first installs and
# removes them as a user would (scripts/package-install-test.sh: apt install, the programs' versions,
# a program built against libnn-down-dev with pkg-config, apt remove, nothing left behind). Then it
# extracts orvex and libnn-down0 with dpkg-deb -x into a root-owned, read-only folder, and as the
# user "orvex-ci" (made when missing, with a fresh home) runs:
#   - the headless installation suite (workflow_pipeline_headless_test from TESTS_BUILD, default
#     build/asan, copied into the read-only folder),
#   - the suites whose cases depend on permissions (platform_test, workflow_config_test,
#     workflow_finishing_test): as root, permission bits stop nothing, so their read-only cases only
#     mean something when an ordinary user runs them,
#   - the demo's headless run (scripts/run-demo.sh) with the packaged installer, under
#     flock /tmp/orvex-demo.lock as the demo's ports are fixed,
# then checks that the game and its desktop entries are in the user's home, and that no file of the
# user's exists anywhere else and nothing in the read-only folder changed.
# Every step runs under a time limit (scripts/step-limit.sh) that fails loudly.
# Needs root. Usage: scripts/ordinary-user.sh [TESTS_BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/step-limit.sh
if [ "$(id -u)" != 0 ]; then
  echo "ordinary-user: run as root (it makes the user and the read-only folder)" >&2
  exit 1
fi
tests_build=${1:-build/asan}
user=orvex-ci

limit 300 bash scripts/make-ca.sh build/demo-ca "Orvex Demo CA" >/dev/null
# orvex, libnn-down0, libnn-down-dev: package.sh's last three lines.
made=$(ORVEX_CONFIG=demo ORVEX_CA_BUNDLE="$root/build/demo-ca/ca.pem" ORVEX_PACKAGE_BUILD=build/package-demo \
  limit 7200 bash scripts/package.sh | tail -n3)
mapfile -t debs <<<"$made"
limit 3600 ninja -C build/package-demo orvex-release-gen >/dev/null

status=0
echo "ordinary-user: the packages installed and removed with apt"
limit 1200 bash scripts/package-install-test.sh "${debs[@]}" || status=1

if ! id -u "$user" >/dev/null 2>&1; then
  useradd --create-home --user-group --shell /bin/bash "$user"
fi
home=$(getent passwd "$user" | cut -d: -f6)
rm -rf "$home"
install -d -o "$user" -g "$(id -gn "$user")" -m 0700 "$home"

ro=$(mktemp -d /opt/orvex-ro.XXXXXX)
cleanup() {
  chmod -R u+w "$ro" 2>/dev/null || true
  rm -rf "$ro"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
limit 600 dpkg-deb -x "${debs[0]}" "$ro"
limit 600 dpkg-deb -x "${debs[1]}" "$ro"
install -d "$ro/demo/scripts" "$ro/demo/tools/stats-receiver" "$ro/demo/ca" "$ro/tests"
cp scripts/run-demo.sh scripts/wait-display.sh scripts/nginx-conf.sh "$ro/demo/scripts/"
cp tools/stats-receiver/stats_receiver.py "$ro/demo/tools/stats-receiver/"
cp build/demo-ca/ca.pem build/demo-ca/server.pem build/demo-ca/server.key "$ro/demo/ca/"
cp build/package-demo/tools/release-gen/orvex-release-gen "$ro/demo/"
permission_suites=(platform/platform_test workflow/workflow_config_test workflow/workflow_finishing_test)
cp "$tests_build/tests/workflow/workflow_pipeline_headless_test" \
  "$tests_build/tests/workflow/workflow_pipeline_install_test" tests/lsan.supp "$ro/tests/"
for suite in "${permission_suites[@]}"; do
  cp "$tests_build/tests/$suite" "$ro/tests/"
done
chown -R root:root "$ro"
chmod -R a-w,a+rX "$ro"
chmod 0555 "$ro"
listing() { find "$ro" -printf '%p %m %s %T@\n' | sort | sha256sum; }
before=$(listing)

as_user() {  # seconds, command...
  local seconds=$1
  shift
  (cd "$ro" && limit "$seconds" runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" \
    PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin LANG=C.UTF-8 TMPDIR="$home/tmp" XDG_RUNTIME_DIR="$home/runtime" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1}" \
    LSAN_OPTIONS="suppressions=$ro/tests/lsan.supp:print_suppressions=0" "$@")
}
as_user 60 mkdir -p -m 0700 "$home/tmp" "$home/runtime"

echo "ordinary-user: the headless installation suite as $user"
as_user 1800 "$ro/tests/workflow_pipeline_headless_test" || status=1

for suite in "${permission_suites[@]}"; do
  name=$(basename "$suite")
  echo "ordinary-user: $name as $user"
  # The cases that need root say so when skipped here; the root run has them.
  as_user 900 "$ro/tests/$name" || status=1
done

# The installation rows whose folder refuses the installer by its permission bits.
echo "ordinary-user: the extraction-obstacle rows of workflow_pipeline_install_test as $user"
as_user 900 "$ro/tests/workflow_pipeline_install_test" --gtest_filter='*ExtractObstacles*' || status=1

echo "ordinary-user: the demo's headless run as $user with the installer from $ro"
# A run that hangs (a click that missed, an installer that never ends) fails instead of holding CI.
limit 1800 flock /tmp/orvex-demo.lock timeout -k 10 900 runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" \
  PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin LANG=C.UTF-8 TMPDIR="$home/tmp" ORVEX_DEMO_HEADLESS=1 \
  ORVEX_DEMO_APP="$ro/usr/bin/orvex" ORVEX_DEMO_RUN="$home/demo-run" ORVEX_DEMO_CA="$ro/demo/ca" \
  ORVEX_DEMO_RELEASE_GEN="$ro/demo/orvex-release-gen" bash "$ro/demo/scripts/run-demo.sh" || {
  status=1
  echo "ordinary-user: the demo's run failed; the installer's output:" >&2
  tail -n 40 "$home/demo-run/installer1.log" >&2 || true
}

demo_home=$home/demo-run/home
if [ ! -f "$demo_home/Games/Brevant/Aldmoor/play.exe" ]; then
  echo "ordinary-user: the game is not in $demo_home/Games/Brevant/Aldmoor" >&2
  status=1
fi
entries=("$demo_home"/Desktop/*.desktop)
if [ ! -e "${entries[0]}" ]; then
  echo "ordinary-user: no desktop entries in $demo_home/Desktop" >&2
  status=1
else
  limit 120 desktop-file-validate "${entries[@]}" || status=1
fi

# Every file the user owns outside its home was written where it should not be. Xvfb's socket and
# lock belong to the test harness's display server, not to the installer.
stray=$( (find / -xdev \( -path /proc -o -path "$home" \) -prune -o -user "$user" -print
  for d in /tmp /var/tmp /dev/shm /run; do
    [ -d "$d" ] && find "$d" -xdev -user "$user" -print
  done) 2>/dev/null | grep -vE '^/tmp/\.X11-unix(/X[0-9]+)?$|^/tmp/\.X[0-9]+-lock$' | sort -u || true)
if [ -n "$stray" ]; then
  echo "ordinary-user: files written outside $home:" >&2
  echo "$stray" >&2
  status=1
fi
if [ "$(listing)" != "$before" ]; then
  echo "ordinary-user: the read-only program folder changed" >&2
  status=1
fi
if [ $status -eq 0 ]; then
  echo "ordinary-user: installed into $demo_home as $user; nothing written elsewhere"
fi
exit $status
