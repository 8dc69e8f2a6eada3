#!/usr/bin/env bash
# Whether the desktop notices an install: a small foreground workload (foreground_probe: a sort on
# one thread, 4 KiB reads at random offsets past the page cache, 4 KiB writes each synced) timed on
# the idle machine and during a whole orvex-headless install of bench/install's 1 GiB release
# (goal: each task's median at most 1.15x its idle median). The same during an install with the
# installer's lowered priorities switched off (ORVEX_NO_PRIORITIES=1), to show what they change.
# Then the install alone, with and without the priorities, alternating (goal: at most 1.03x).
# Only the tasks that began and ended within the install's own run count (bench/install keeps each
# run's start and end); its setup, server start and sync do not.
#
#   bash bench/foreground-probe/run.sh
# Environment:
#   BUILD          build folder of the probe (default build/bench-rate), configured RelWithDebInfo
#   INSTALL_BUILD  build folder of the installer (default build/bench-probe-install), a tree of its
#                  own: bench/install embeds its work folder's CA in the build it is given
#   INSTALL_WORK   bench/install's work folder (default $TMPDIR/orvex-bench-install; its release is
#                  generated on first use and kept)
#   ROUNDS         idle rounds of the three tasks (default 30)
#   ALONE_RUNS     installs alone per side (default 3)
#   PROBE_MIB      the file the reads go to, in MiB (default 512), made beside INSTALL_WORK so both
#                  share a disk
# An installer built without the switch (no ORVEX_NO_PRIORITIES in orvex-headless) gets n/a where the
# priorities would be off. Needs what bench/install needs (nginx, curl, 7zz, bc) and about 3 GiB
# free under $TMPDIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=${BUILD:-build/bench-rate}
inst_build=${INSTALL_BUILD:-build/bench-probe-install}
inst_work=${INSTALL_WORK:-${TMPDIR:-/tmp}/orvex-bench-install}
rounds=${ROUNDS:-30}
alone_runs=${ALONE_RUNS:-3}
probe_mib=${PROBE_MIB:-512}

for cmd in nginx curl 7zz bc python3 openssl; do
  command -v "$cmd" >/dev/null || { echo "missing: $cmd (run scripts/install-deps.sh)" >&2; exit 1; }
done

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_DEVELOPMENT=ON \
    -DORVEX_BUILD_UI=OFF -DORVEX_BUILD_TESTS=OFF >/dev/null
fi
# Builds go through the machine's shared build lock, unless there is nothing to build.
build_targets() {  # folder target...
  ninja -C "$@" -n 2>/dev/null | grep -q '^ninja: no work to do' || flock /tmp/ninja.lock ninja -C "$@" >/dev/null
}
build_targets "$build" foreground_probe
probe=$root/$build/bench/foreground-probe/foreground_probe

# bench/install configures and builds its tree on every run; done here first, under the shared build
# lock and with the same settings, its own build step has nothing left to do.
mkdir -p "$inst_work"
bash scripts/make-ca.sh "$inst_work/ca" "Orvex Bench CA"
cmake -S . -B "$inst_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEX_DEVELOPMENT=ON -DORVEX_BUILD_UI=OFF \
  -DORVEX_BUILD_TESTS=OFF -DORVEX_CA_BUNDLE="$inst_work/ca/ca.pem" -Wno-dev >/dev/null
build_targets "$inst_build" orvex-headless orvex-release-gen
switch=0
grep -qa ORVEX_NO_PRIORITIES "$inst_build/tools/headless/orvex-headless" && switch=1

work=$(mktemp -d "$(dirname "$inst_work")/foreground-probe.XXXXXX")
probe_pid=""
cleanup() {
  if [ -n "$probe_pid" ]; then
    kill "$probe_pid" 2>/dev/null || true
    wait "$probe_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
head -c "$((probe_mib * 1048576))" /dev/urandom >"$work/probe.bin"
sync

load() { cut -d' ' -f1-3 /proc/loadavg; }

# One orvex-headless install by bench/install (RUNS=1, without its peers); prints its wall seconds.
install_once() {  # label [VAR=value...]
  local label=$1
  shift
  if ! env "$@" BUILD="$root/$inst_build" PEERS=0 RUNS=1 bash bench/install/run.sh "$inst_work" >"$work/install-$label.log" 2>&1; then
    echo "bench/install failed ($label):" >&2
    tail -5 "$work/install-$label.log" >&2
    exit 1
  fi
  awk '/^orvex-headless #1/ { print $NF }' "$work/install-$label.log"
}

# The probe running through one install; its lines within the install's span go to during-LABEL.
probed_install() {  # label [VAR=value...]
  local label=$1
  "$probe" "$work/probe.bin" 0 >"$work/probe-$label.all" &
  probe_pid=$!
  install_once "$@" >/dev/null
  kill -TERM "$probe_pid"
  wait "$probe_pid" || true
  probe_pid=""
  read -r from to <"$inst_work/headless-1.log.span"
  awk -v from="$from" -v to="$to" '$2 >= from && $3 <= to' "$work/probe-$label.all" >"$work/during-$label"
}

# The disk under the probe's file: a partition's parent, or the device itself when it has none.
disk=$(df --output=source "$work" | tail -1)
parent=$(lsblk -no pkname "$disk" 2>/dev/null | head -1)
disk=${parent:-$(basename "$disk")}
echo "machine: $(nproc) cores, load average $(load); I/O scheduler of $disk:" \
  "$(cat "/sys/block/$disk/queue/scheduler" 2>/dev/null || echo unknown)"
echo "warm-up install (the release is generated on first use)..."
install_once warmup >/dev/null
echo "probe idle ($rounds rounds), load average $(load)..."
"$probe" "$work/probe.bin" "$rounds" >"$work/idle"
echo "probe during an install, load average $(load)..."
probed_install prio
if [ "$switch" = 1 ]; then
  echo "probe during an install without the priorities, load average $(load)..."
  probed_install noprio ORVEX_NO_PRIORITIES=1
fi

echo
echo "## Foreground tasks, median milliseconds (load average $(load))"
echo
python3 - "$work" "$switch" <<'PY'
import statistics, sys
work, switch = sys.argv[1], sys.argv[2] == "1"

def times(name):
    out = {}
    try:
        with open(f"{work}/{name}") as f:
            for line in f:
                kind, _, _, seconds = line.split()
                out.setdefault(kind, []).append(float(seconds) * 1000)
    except FileNotFoundError:
        pass
    return out

idle, prio, noprio = times("idle"), times("during-prio"), times("during-noprio")
print("| task | idle | during install | ratio (goal <= 1.15) | during, no priorities | ratio |")
print("|---|---|---|---|---|---|")
for kind in ("compute", "read", "write"):
    base = statistics.median(idle[kind])
    cells = [f"{base:.1f} (n={len(idle[kind])})"]
    for during, on in ((prio, True), (noprio, switch)):
        got = during.get(kind, [])
        if not on or not got:
            cells += ["n/a", "n/a"]
        else:
            m = statistics.median(got)
            cells += [f"{m:.1f} (n={len(got)})", f"{m / base:.2f}"]
    print(f"| {kind} | " + " | ".join(cells) + " |")
PY

echo
echo "## The install alone, wall seconds, alternating (load average $(load) before)"
echo
with=()
without=()
for i in $(seq 1 "$alone_runs"); do
  with+=("$(install_once "with-$i")")
  if [ "$switch" = 1 ]; then
    without+=("$(install_once "without-$i" ORVEX_NO_PRIORITIES=1)")
  fi
done
python3 - "${with[*]}" "${without[*]:-}" <<'PY'
import statistics, sys
with_ = [float(x) for x in sys.argv[1].split()]
without = [float(x) for x in sys.argv[2].split()]
print("| side | runs | median |")
print("|---|---|---|")
print(f"| with priorities | {', '.join(f'{x:.2f}' for x in with_)} | {statistics.median(with_):.2f} |")
if without:
    print(f"| ORVEX_NO_PRIORITIES=1 | {', '.join(f'{x:.2f}' for x in without)} | {statistics.median(without):.2f} |")
    print(f"\nwith / without: {statistics.median(with_) / statistics.median(without):.3f} (goal <= 1.03)")
else:
    print("| ORVEX_NO_PRIORITIES=1 | n/a (not in this orvex-headless) | n/a |")
PY
echo
echo "load average at the end: $(load)"
