#!/usr/bin/env python3
"""Many downloads at once through tkw-fleet, against one download alone.

    bench/fleet.py BUILD_DIR [--counts=1,4,8,16] [--switches="/q /b=11"] [--capacity]

For each count N: N tkw-modem pseudo-terminals, one tkw-fleet over them at
115,200 bit/s on the real clock. Prints the wall time of the whole fleet
against one tkw alone on one tkw-modem, the CPU time per device (the fleet's
tkw processes and tkw-fleet itself, divided by N) and the peak resident
memory of the largest single process (a tkw: each device has its own).
The fleet runs all N at once (--jobs N); with --capacity it keeps its own
limit and queues the devices beyond it.
"""

import argparse
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def start_modem(binary, log):
    out = open(log, "w")
    proc = subprocess.Popen([binary], stdout=out, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with open(log) as f:
            found = re.search(r"simulated modem on (/dev/pts/\d+)", f.read())
        if found:
            return proc, found.group(1), out
        time.sleep(0.05)
    raise RuntimeError("tkw-modem gave no pseudo-terminal")


def children_usage():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def measure(build, count, switches, work, alone=False, capacity=False):
    modems = [start_modem(os.path.join(build, "tkw-modem"),
                          os.path.join(work, "modem-%d-%d.log" % (count, i)))
              for i in range(count)]
    env = {k: v for k, v in os.environ.items() if not k.startswith("TKW_")}
    # The fleet's records (part of what it costs) go into the work folder,
    # never the user's own.
    env["XDG_DATA_HOME"] = os.path.join(work, "data")
    # getrusage of the children counts only processes waited for: the usage
    # before this round is taken off.
    cpu_before, _ = children_usage()
    started = time.monotonic()
    if alone:
        command = [os.path.join(build, "tkw"), "--port=" + modems[0][1]] + switches
        result = subprocess.run(command, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        good = 1 if result.returncode == 0 else 0
    else:
        out = os.path.join(work, "fleet-%d" % count)
        command = [os.path.join(build, "tkw-fleet"), "--plain", "--out", out] + \
                  ([] if capacity else ["--jobs=%d" % count]) + \
                  [m[1] for m in modems] + ["--"] + switches
        result = subprocess.run(command, env=env, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True)
        found = re.search(r"(\d+) of (\d+) modems flashed", result.stdout)
        good = int(found.group(1)) if found else 0
    wall = time.monotonic() - started
    cpu_after, peak_kib = children_usage()
    for proc, _, log in modems:
        proc.send_signal(signal.SIGTERM)
        proc.wait()
        log.close()
    return wall, (cpu_after - cpu_before) / count, peak_kib, good


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--counts", default="1,4,8,16")
    parser.add_argument("--switches", default="/q /b=11")
    parser.add_argument("--capacity", action="store_true",
                        help="keep the fleet's own limit (queue beyond it)")
    args = parser.parse_args()
    switches = args.switches.split()
    counts = [int(c) for c in args.counts.split(",")]
    work = tempfile.mkdtemp(prefix="tkw-bench-fleet-")
    try:
        alone, alone_cpu, _, alone_good = measure(args.build, 1, switches, work, alone=True)
        print("one tkw alone: %.1f s wall, %.1f s CPU, %s" % (
            alone, alone_cpu, "ok" if alone_good else "FAILED"))
        print("%7s  %10s  %9s  %13s  %16s  %s" % ("devices", "wall (s)", "vs alone",
                                                 "CPU/device(s)", "peak RSS (MiB)", "good"))
        for count in counts:
            wall, cpu, peak, good = measure(args.build, count, switches, work,
                                            capacity=args.capacity)
            print("%7d  %10.1f  %+8.1f%%  %13.1f  %16.1f  %d/%d" % (
                count, wall, (wall / alone - 1) * 100, cpu, peak / 1024.0, good, count))
            sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
