#!/usr/bin/python3
"""What tkw-station costs with many slots and many followers.

    bench/station.py BUILD_DIR [--slots 32] [--followers 50] [--units 2000]
                               [--compare-units 96]

The build tree's tkw-station runs with --slots slots on a stand-in for tkw
that writes a whole download's event stream (start, both stages' images in
progress steps ten a second, the verdict, the end) in about two seconds and
takes no CPU of its own to speak of: what is measured is the station. Each
slot is started again as soon as it has its verdict, until --units units.
- change latency: from the moment the station made a change (the slot's
  changed_at) to the moment each of --followers clients following
  /api/events (each in a thread of a process of its own) read it; p50, p99;
- the station's CPU (its process alone, not the stand-ins) per wall second;
- its resident memory after the first tenth of the units and at the end;
- a download's mean time over --compare-units units with no follower and
  with the followers.
"""

import argparse
import json
import multiprocessing
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import http.client
import datetime

STAND_IN = r'''
import datetime, json, os, sys, time, uuid
if "--version" in sys.argv:
    print("tkw 1.0.0")
    print("firmware: ORVANE MODEM FIRMWARE V2.31")
    sys.exit(0)
fd = int(next(a for a in sys.argv if a.startswith("--events=fd:"))[12:])
port = next(a for a in sys.argv if a.startswith("--port="))[7:]
out = os.fdopen(fd, "w")
t0 = time.monotonic()
def ev(**e):
    e["t"] = round(time.monotonic() - t0, 3)
    out.write(json.dumps(e) + "\n")
    out.flush()
ev(event="start", version=1, run=str(uuid.uuid4()), device=port, com=2, rate=115200,
   switches=["/q", "/p"], clock="fast", pid=os.getpid(),
   firmware={"name": "ORVANE MODEM FIRMWARE", "version": "V2.31", "crc": "0x939E",
             "package": "built-in"})
for stage, total in (("loader", 20000), ("code", 317206)):
    ev(event="phase", phase="image", edge="begin", stage=stage, total=total)
    for i in range(1, 11):
        time.sleep(0.1)
        ev(event="progress", stage=stage, sent=total * i // 10, total=total)
    ev(event="phase", phase="image", edge="end", stage=stage, sent=total, xoff=0,
       longest_xoff_s=0)
ev(event="message", text="Modem reports successful download!", status=20)
ev(event="end", status=20, exit=0, virtual_s=2.0, wall_s=round(time.monotonic() - t0, 3),
   utc=datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ"))
'''


def moment(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def events(port, stop, on_event):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.request("GET", "/api/events", headers={"Host": "127.0.0.1:%d" % port})
    response = conn.getresponse()
    kind = None
    while not stop.is_set():
        line = response.fp.readline()
        if not line:
            break
        line = line.decode().rstrip("\n")
        if line.startswith("event: "):
            kind = line[7:]
        elif line.startswith("data: "):
            on_event(kind, json.loads(line[6:]))
    conn.close()


def followers_process(port, count, results, ready, done):
    """`count` followers in threads; their latencies (s) to `results`."""
    stop = threading.Event()
    latencies = []
    lock = threading.Lock()

    def on_event(kind, data):
        if kind == "slot" and data.get("changed_at"):
            lag = time.time() - moment(data["changed_at"])
            with lock:
                latencies.append(lag)

    threads = [threading.Thread(target=events, args=(port, stop, on_event), daemon=True)
               for _ in range(count)]
    for t in threads:
        t.start()
    ready.set()
    done.wait()
    stop.set()
    results.put(latencies)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Station:
    def __init__(self, build, work, slots):
        self.port = self.free_port()
        tkw = os.path.join(work, "tkw")
        with open(tkw, "w") as f:
            f.write("#!%s\n%s" % (sys.executable, STAND_IN))
        os.chmod(tkw, 0o755)
        devices = os.path.join(work, "devices")
        os.makedirs(devices)
        lines = []
        for n in range(1, slots + 1):
            path = os.path.join(devices, "dev%d" % n)
            open(path, "w").close()
            lines.append("%d %s" % (n, path))
        with open(os.path.join(work, "slots"), "w") as f:
            f.write("\n".join(lines) + "\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith("TKW_")}
        env.update(HOME=work, XDG_DATA_HOME=os.path.join(work, "data"),
                   XDG_CONFIG_HOME=os.path.join(work, "config"))
        self.log = open(os.path.join(work, "station.log"), "w")
        self.proc = subprocess.Popen(
            [os.path.join(build, "tkw-station"), "--slots=" + os.path.join(work, "slots"),
             "--records=" + os.path.join(work, "records.sqlite"),
             "--listen=127.0.0.1:%d" % self.port, "--out=" + os.path.join(work, "out"),
             "--tkw=" + tkw], stdout=self.log, stderr=subprocess.STDOUT, env=env,
            stdin=subprocess.DEVNULL)
        token_file = os.path.join(work, "config", "tkw", "station-token")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(self.log.name) as f:
                if "listening on" in f.read():
                    break
            time.sleep(0.1)
        with open(token_file) as f:
            self.token = f.read().strip()

    @staticmethod
    def free_port():
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    def start(self, slot):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.request("POST", "/api/slots/%s/start" % slot, body=b"",
                     headers={"Host": "127.0.0.1:%d" % self.port,
                              "Authorization": "Bearer " + self.token})
        response = conn.getresponse()
        response.read()
        conn.close()
        return response.status

    def run_units(self, units, slots, on_unit=None):
        """Starts every slot, and each again on its verdict, until `units`
        verdicts; their download times."""
        seconds = []
        stop = threading.Event()
        done = threading.Event()
        started = [0]

        def on_event(kind, data):
            if kind != "slot" or data["state"] not in ("ok", "failed", "stopped"):
                return
            if data["verdict"] is None:
                return
            seconds.append(data["verdict"]["seconds"])
            if on_unit:
                on_unit(len(seconds))
            if len(seconds) >= units:
                done.set()
            elif started[0] < units:
                started[0] += 1
                threading.Thread(target=self.start, args=(data["slot"],)).start()

        follower = threading.Thread(target=events, args=(self.port, stop, on_event),
                                    daemon=True)
        follower.start()
        time.sleep(0.5)
        for n in range(1, min(slots, units) + 1):
            started[0] += 1
            self.start(n)
        done.wait(3600)
        stop.set()
        # The slots still flashing end before the next measure.
        time.sleep(3)
        return seconds

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=120)
        self.log.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--slots", type=int, default=32)
    parser.add_argument("--followers", type=int, default=50)
    parser.add_argument("--units", type=int, default=2000)
    parser.add_argument("--compare-units", type=int, default=96)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="tkw-station-bench-")
    try:
        station = Station(os.path.abspath(args.build), work, args.slots)
        pid = station.proc.pid
        alone = station.run_units(args.compare_units, args.slots)

        results = multiprocessing.Queue()
        ready, done = multiprocessing.Event(), multiprocessing.Event()
        processes = []
        per = max(1, args.followers // 5)
        left = args.followers
        while left > 0:
            n = min(per, left)
            left -= n
            p = multiprocessing.Process(target=followers_process,
                                        args=(station.port, n, results, ready, done))
            p.start()
            processes.append(p)
        ready.wait(60)
        time.sleep(1)
        followed = station.run_units(args.compare_units, args.slots)

        memory = []
        tenth = max(1, args.units // 10)

        def on_unit(n):
            if n == tenth or n == args.units:
                memory.append(rss_mib(pid))

        cpu0, wall0 = cpu_seconds(pid), time.monotonic()
        station.run_units(args.units, args.slots, on_unit)
        cpu = (cpu_seconds(pid) - cpu0) / (time.monotonic() - wall0)
        done.set()
        latencies = []
        for _ in processes:
            latencies += results.get(timeout=120)
        for p in processes:
            p.join(60)
        station.stop()
        latencies.sort()
        p50 = latencies[len(latencies) // 2] * 1000
        p99 = latencies[int(len(latencies) * 0.99)] * 1000
        print("slots %d, followers %d, units %d (%d changes read by the followers)"
              % (args.slots, args.followers, args.units, len(latencies)))
        print("change latency: p50 %.1f ms, p99 %.1f ms" % (p50, p99))
        print("station CPU: %.1f %% of a core" % (cpu * 100))
        print("station memory: %.1f MiB after %d units, %.1f MiB after %d"
              % (memory[0], tenth, memory[-1], args.units))
        a, f = statistics.mean(alone), statistics.mean(followed)
        print("a download's mean time: %.3f s alone, %.3f s with %d followers (%+.1f %%)"
              % (a, f, args.followers, (f - a) / a * 100))
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
