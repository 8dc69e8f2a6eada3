#!/usr/bin/env python3
"""Runs one client and samples an interface's receive counter while it runs.

    sample_rx.py IFACE CAP FILE_BYTES SAMPLES_OUT -- COMMAND...

Reads /sys/class/net/IFACE/statistics/rx_bytes every 100 ms (on absolute ticks, so a late wake-up
does not shift the ones after it) from the moment COMMAND starts until it exits; the counter at the
exit is read by a thread that waits for the child, so the run's end is exact rather than rounded
to a tick. One-second samples are the counter's growth over whole seconds from the start, the
counter taken between two ticks by linear interpolation.

Prints one line: exit status, the share of one-second samples after the first within +-5 % of CAP,
the first second / CAP, the mean over the run / CAP, the farthest one-second sample / CAP, the
bytes the interface received / FILE_BYTES, wall seconds, user + system CPU seconds of the child
(and what it waited for), and the number of one-second samples. A CAP of 0 prints "-" for the
ratios. SAMPLES_OUT receives the raw "seconds bytes" pairs, SAMPLES_OUT.out and SAMPLES_OUT.err the
client's standard output and error.
"""

import os
import subprocess
import sys
import threading
import time

TICK = 0.1
BAND = 0.05


def main() -> int:
    if len(sys.argv) < 7 or sys.argv[5] != "--":
        sys.stderr.write(__doc__)
        return 2
    iface, cap, file_bytes, samples_out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    command = sys.argv[6:]
    counter_path = f"/sys/class/net/{iface}/statistics/rx_bytes"
    # Kept open and re-read from offset 0: no open() per sample.
    counter = os.open(counter_path, os.O_RDONLY)

    def read_counter() -> int:
        return int(os.pread(counter, 64, 0))

    samples = []
    start = time.monotonic()
    samples.append((0.0, read_counter()))
    with open(samples_out + ".out", "wb") as out, open(samples_out + ".err", "wb") as err:
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    ended = {}

    def wait_child() -> None:
        _, status, usage = os.wait4(child.pid, 0)
        ended["t"] = time.monotonic() - start
        ended["bytes"] = read_counter()
        ended["status"] = os.waitstatus_to_exitcode(status)
        ended["cpu"] = usage.ru_utime + usage.ru_stime

    waiter = threading.Thread(target=wait_child)
    waiter.start()
    tick = 1
    while waiter.is_alive():
        delay = start + tick * TICK - time.monotonic()
        if delay > 0:
            waiter.join(delay)
            if not waiter.is_alive():
                break
        samples.append((time.monotonic() - start, read_counter()))
        # A tick missed under load is skipped, not caught up with a burst of reads.
        tick = max(tick + 1, int((time.monotonic() - start) / TICK) + 1)
    waiter.join()
    # Popen's own bookkeeping: the child is reaped already.
    child.returncode = ended["status"]
    samples = [s for s in samples if s[0] < ended["t"]]
    samples.append((ended["t"], ended["bytes"]))

    with open(samples_out, "w", encoding="ascii") as out:
        for t, b in samples:
            out.write(f"{t:.4f} {b - samples[0][1]}\n")

    def at(t: float) -> float:
        for (t0, b0), (t1, b1) in zip(samples, samples[1:]):
            if t0 <= t <= t1:
                return b0 + (b1 - b0) * ((t - t0) / (t1 - t0) if t1 > t0 else 0.0)
        return float(samples[-1][1])

    wall = ended["t"]
    received = ended["bytes"] - samples[0][1]
    seconds = [at(k + 1) - at(k) for k in range(int(wall))]
    if cap > 0 and seconds:
        later = seconds[1:]
        share = f"{100.0 * sum(abs(s / cap - 1) <= BAND for s in later) / len(later):.0f}%" if later else "-"
        first = f"{seconds[0] / cap:.3f}"
        worst = f"{max(later, key=lambda s: abs(s / cap - 1)) / cap:.3f}" if later else "-"
        mean = f"{received / wall / cap:.3f}"
    else:
        share = first = worst = mean = "-"
    print(
        ended["status"],
        share,
        first,
        mean,
        worst,
        f"{received / file_bytes:.4f}" if file_bytes > 0 else "-",
        f"{wall:.2f}",
        f"{ended['cpu']:.3f}",
        len(seconds),
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
