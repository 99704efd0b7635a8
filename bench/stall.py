#!/usr/bin/env python3
"""Fleets under a station's hiccups: who stalled, and what it cost.

    bench/stall.py BUILD_DIR [--counts=1,8,16,32] [--conditions=idle,hogs,...]
                   [--switches="/q /b=11"] [--stop-ms=300] [--throttle=0.5]
                   [--capacity]

For each condition and each count N: N tkw-modem pseudo-terminals (as
bench/fleet.py starts them), one tkw-fleet over them on the real clock, and
the condition laid on while it runs:

    idle        nothing else
    hogs        two processes that spin on a processor each
    disk        a loop of 300 MB writes, each synced to the disk
    stop-tkw    one tkw stopped (SIGSTOP) for --stop-ms, then continued,
                once its device sends its code image
    stop-modem  the same for one tkw-modem
    stop-fleet  the same for the station's whole side: tkw-fleet and every tkw
    throttle    the fleet and its tkw in a cgroup of their own, held to
                --throttle processors by its CPU quota (cpu.max on cgroup v2,
                cpu.cfs_quota_us on v1); said and left out where the machine
                does not allow it

Prints per condition and count: the good downloads, the failed ones by
status, the longest stall each side saw (tkw's end event's stall_s, the
modem's own figure from its lines; "-" where a side gives none) and the
fleet's wall time against one tkw alone on an idle machine. A fleet with a
failed download keeps its output folder and its modems' lines, named at the
end, for its failures to be explained (the rest is removed). The fleet runs
all N at once (--jobs N); with --capacity it keeps its own limit instead and
queues the rest.
"""

import argparse
import collections
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet as fleet_bench  # noqa: E402

CONDITIONS = ["idle", "hogs", "disk", "stop-tkw", "stop-modem", "stop-fleet", "throttle"]
HOGS = 2
DISK_MB = 300
# How the modem names its own stall in its lines; tolerant of the words
# around the figure.
MODEM_STALL = re.compile(r"stall[a-z_ ]*?[ =:] ?([0-9]+(?:\.[0-9]+)?) ?(ms|s)?\b")
CGROUP_ROOT = "/sys/fs/cgroup"
PERIOD_US = 100000


class Throttle:
    """A cgroup of its own with a CPU quota, where the machine allows one."""

    def __init__(self, cpus):
        self.folder, self.problem = None, ""
        quota = int(cpus * PERIOD_US)
        name = "tkw-stall-%d" % os.getpid()
        own = self.own_path()
        v2 = os.path.join(CGROUP_ROOT, own.get("", "/").lstrip("/"))
        v1 = [os.path.join(CGROUP_ROOT, c, own[c].lstrip("/")) for c in own
              if "cpu" in c.split(",")]
        try:
            if os.path.exists(os.path.join(v2, "cgroup.subtree_control")):
                with open(os.path.join(v2, "cgroup.subtree_control")) as f:
                    if "cpu" not in f.read().split():
                        raise OSError("the cpu controller is not enabled below %s" % v2)
                self.folder = os.path.join(v2, name)
                os.mkdir(self.folder)
                self.write("cpu.max", "%d %d" % (quota, PERIOD_US))
            elif v1:
                self.folder = os.path.join(v1[0], name)
                os.mkdir(self.folder)
                self.write("cpu.cfs_period_us", str(PERIOD_US))
                self.write("cpu.cfs_quota_us", str(quota))
            else:
                raise OSError("no cgroup with the cpu controller")
        except OSError as error:
            self.problem = str(error)
            self.close()

    @staticmethod
    def own_path():
        paths = {}
        try:
            with open("/proc/self/cgroup") as f:
                for line in f:
                    _, controllers, path = line.rstrip("\n").split(":", 2)
                    paths[controllers] = path
        except OSError:
            pass
        return paths

    def write(self, name, text):
        with open(os.path.join(self.folder, name), "w") as f:
            f.write(text)

    def enter(self):
        """For the fleet, between fork and exec: its tkw inherit the cgroup."""
        if self.folder:
            with open(os.path.join(self.folder, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

    def close(self):
        if self.folder:
            try:
                os.rmdir(self.folder)
            except OSError:
                pass
            self.folder = None


def pause(pids, seconds):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGSTOP)
        except ProcessLookupError:
            pass
    time.sleep(seconds)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass


def events_of(folder):
    try:
        with open(os.path.join(folder, "events.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.endswith("\n")]
    except (OSError, ValueError):
        return []


def sending_code(out):
    """The pids of the tkw (from their start events) whose device sends its
    code image now."""
    pids = []
    try:
        folders = [os.path.join(out, n) for n in sorted(os.listdir(out))]
    except OSError:
        return pids
    for folder in folders:
        events = events_of(folder)
        if events and events[-1].get("event") == "end":
            continue
        if any(e.get("event") == "progress" and e.get("stage") == "code" for e in events):
            pids += [e["pid"] for e in events if e.get("event") == "start" and "pid" in e]
    return pids


def stopper(condition, fleet, modems, out, seconds, done):
    """Stops its target once, as soon as a device sends its code image."""
    while not done.is_set():
        pids = sending_code(out)
        if pids:
            if condition == "stop-tkw":
                targets = pids[:1]
            elif condition == "stop-modem":
                targets = [modems[0][0].pid]
            else:
                targets = [fleet.pid] + sending_code(out) + tkw_pids(out)
            pause(sorted(set(targets)), seconds)
            return
        done.wait(0.1)


def tkw_pids(out):
    pids = []
    try:
        names = os.listdir(out)
    except OSError:
        return pids
    for name in names:
        events = events_of(os.path.join(out, name))
        if events and events[-1].get("event") != "end":
            pids += [e["pid"] for e in events[:1] if "pid" in e]
    return pids


def load(condition, work):
    """The processes that load the machine for `condition`."""
    if condition == "hogs":
        return [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(HOGS)]
    if condition == "disk":
        target = os.path.join(work, "disk-load")
        return [subprocess.Popen(
            ["sh", "-c", "while :; do dd if=/dev/zero of=%s bs=1M count=%d conv=fsync "
                         "status=none; done" % (target, DISK_MB)])]
    return []


def run(build, condition, count, switches, work, args, throttle=None):
    modems = [fleet_bench.start_modem(os.path.join(build, "tkw-modem"),
                                      os.path.join(work, "modem-%s-%d-%d.log" %
                                                   (condition, count, i)))
              for i in range(count)]
    env = {k: v for k, v in os.environ.items() if not k.startswith("TKW_")}
    env["XDG_DATA_HOME"] = os.path.join(work, "data")
    out = os.path.join(work, "fleet-%s-%d" % (condition, count))
    command = [os.path.join(build, "tkw-fleet"), "--plain", "--out", out]
    if not args.capacity:
        command.append("--jobs=%d" % count)
    command += [m[1] for m in modems] + ["--"] + switches
    loaders = load(condition, work)
    done = threading.Event()
    started = time.monotonic()
    fleet = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             preexec_fn=throttle.enter if throttle else None)
    thread = None
    if condition.startswith("stop-"):
        thread = threading.Thread(target=stopper, args=(condition, fleet, modems, out,
                                                        args.stop_ms / 1000.0, done))
        thread.start()
    fleet.wait()
    wall = time.monotonic() - started
    done.set()
    if thread:
        thread.join()
    for proc in loaders:
        proc.kill()
        proc.wait()
    modem_stall = None
    for proc, _, log in modems:
        proc.send_signal(signal.SIGTERM)
        proc.wait()
        log.close()
        with open(log.name, errors="replace") as f:
            for found in MODEM_STALL.finditer(f.read()):
                figure = float(found.group(1)) / (1000.0 if found.group(2) == "ms" else 1.0)
                modem_stall = max(modem_stall or 0.0, figure)
    try:
        with open(os.path.join(out, "summary.json"), encoding="utf-8") as f:
            devices = json.load(f)["devices"]
    except (OSError, ValueError):
        devices = []
    good = sum(1 for d in devices if d["result"] == "ok")
    failed = collections.Counter(d["status"] if d["status"] is not None else "exit %s" % d["exit"]
                                 for d in devices if d["result"] != "ok")
    stalls = [d.get("stall_s") for d in devices if d.get("stall_s") is not None]
    if failed or not devices:
        kept = out
    else:
        kept = None
        shutil.rmtree(out, ignore_errors=True)
        for _, _, log in modems:
            os.unlink(log.name)
    return good, failed, max(stalls) if stalls else None, modem_stall, wall, kept


def seconds(value):
    return "-" if value is None else "%.3f" % value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--counts", default="1,8,16,32")
    parser.add_argument("--conditions", default=",".join(CONDITIONS))
    parser.add_argument("--switches", default="/q /b=11")
    parser.add_argument("--stop-ms", type=float, default=300.0)
    parser.add_argument("--throttle", type=float, default=0.5, metavar="CPUS")
    parser.add_argument("--capacity", action="store_true",
                        help="keep the fleet's own limit (queue beyond it)")
    args = parser.parse_args()
    switches = args.switches.split()
    counts = [int(c) for c in args.counts.split(",")]
    conditions = args.conditions.split(",")
    unknown = [c for c in conditions if c not in CONDITIONS]
    if unknown:
        parser.error("no such condition: %s (there are %s)" % (", ".join(unknown),
                                                                ", ".join(CONDITIONS)))
    work = tempfile.mkdtemp(prefix="tkw-bench-stall-")
    kept = []
    try:
        alone, _, _, alone_good = fleet_bench.measure(args.build, 1, switches, work,
                                                      alone=True)
        print("one tkw alone, idle: %.1f s wall, %s" % (alone, "ok" if alone_good else
                                                       "FAILED"))
        print("%-10s  %7s  %5s  %-18s  %11s  %13s  %8s  %8s" % (
            "condition", "devices", "good", "failed (status×n)", "tkw stall s",
            "modem stall s", "wall s", "vs alone"))
        sys.stdout.flush()
        for condition in conditions:
            throttle = None
            if condition == "throttle":
                throttle = Throttle(args.throttle)
                if throttle.problem:
                    print("%-10s  not on this machine: %s" % (condition, throttle.problem))
                    continue
            try:
                for count in counts:
                    good, failed, tkw_stall, modem_stall, wall, out = run(
                        args.build, condition, count, switches, work, args, throttle)
                    if out:
                        kept.append(out)
                    print("%-10s  %7d  %5d  %-18s  %11s  %13s  %8.1f  %+7.1f%%" % (
                        condition, count, good,
                        " ".join("%s×%d" % (s, n) for s, n in sorted(failed.items(), key=str))
                        or "-", seconds(tkw_stall), seconds(modem_stall), wall,
                        (wall / alone - 1) * 100))
                    sys.stdout.flush()
            finally:
                if throttle:
                    throttle.close()
    finally:
        if kept:
            for name in os.listdir(work):
                path = os.path.join(work, name)
                if path not in kept and not name.startswith("modem-"):
                    if os.path.isdir(path):
                        shutil.rmtree(path, ignore_errors=True)
                    else:
                        os.unlink(path)
            print("the failed fleets' folders and their modems' lines (modem-CONDITION-N-I.log) "
                  "are kept: %s" % ", ".join(kept))
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
