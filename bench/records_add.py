#!/usr/bin/python3
"""What `tkw-records add` holds in memory for a long event stream.

    bench/records_add.py BUILD_DIR [--megabytes N]

Makes a stream of N megabytes (default 160: a long run's progress events
between its start, phases and end, as tkw writes them), adds it to a new
SQLite file with the build tree's tkw-records, and prints the program's peak
resident memory (from the kernel's accounting of the finished child) beside
the stream's size, then the same for a stream a tenth as long: a reader that
keeps what the record needs costs the same for both.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile


def write_stream(path, megabytes):
    size = megabytes * 1000 * 1000
    with open(path, "w", encoding="utf-8") as f:
        def put(event):
            f.write(json.dumps(event) + "\n")

        put({"event": "start", "switches": ["/q"], "rate": 115200, "clock": "real",
             "device": "/dev/ttyUSB0", "run": "5ff311d6-0c1e-4a51-9b7e-2f7d1c2a9e10",
             "firmware": {"name": "ORVANE", "version": "2.31", "crc": "0x1A2B",
                          "package": "built-in"}})
        put({"event": "phase", "stage": "code", "phase": "image", "edge": "begin", "t": 1.0})
        sent, t = 0, 1.0
        while f.tell() < size:
            sent += 64
            t += 0.001
            put({"event": "progress", "stage": "code", "sent": sent, "total": 1 << 30,
                 "t": round(t, 3)})
        put({"event": "phase", "stage": "code", "phase": "image", "edge": "end", "t": t,
             "sent": sent, "xoff": 3, "longest_xoff_s": 0.05})
        put({"event": "end", "exit": 0, "status": 20, "utc": "2026-12-18T06:00:00Z",
             "wall_s": t})
    return os.path.getsize(path)


def peak_of_add(program, events, folder):
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(folder, "data"))
    # A file of its own: both streams are one run, and a run is recorded once.
    records = os.path.join(folder, os.path.basename(events) + ".sqlite")
    proc = subprocess.Popen([program, "--records", records,
                             "add", "--events", events, "--tkw", "/bin/false"],
                            stdout=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("tkw-records add ended with %d" % proc.returncode)
    return usage.ru_maxrss  # KiB on Linux


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", help="the build tree (build/release)")
    parser.add_argument("--megabytes", type=int, default=160)
    args = parser.parse_args()
    program = os.path.join(os.path.abspath(args.build), "tkw-records")
    folder = tempfile.mkdtemp(prefix="tkw-bench-add-")
    try:
        print("stream (MB)  peak memory of add (MiB)")
        for megabytes in (max(1, args.megabytes // 10), args.megabytes):
            events = os.path.join(folder, "events-%d.jsonl" % megabytes)
            size = write_stream(events, megabytes)
            peak = peak_of_add(program, events, folder)
            os.unlink(events)
            print("%11.1f  %.1f" % (size / 1e6, peak / 1024))
    finally:
        shutil.rmtree(folder, True)


if __name__ == "__main__":
    main()
