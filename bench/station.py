#!/usr/bin/python3
"""What tkw-station costs with many slots and many followers.

    bench/station.py BUILD_DIR [--slots 32] [--followers 50] [--seconds 240]
                               [--real-slots 2] [--units 2000]

The build tree's tkw-station runs with --slots slots, each started again as
soon as it has its verdict, in three rounds:

1. At the pace of real downloads, first with no follower, then with
   --followers clients following /api/events (threads of five processes of
   their own), --seconds each. Each slot runs a stand-in for tkw that writes
   a real download's event stream at the moments tkw writes it: the build's
   tkw run once on the fast clock against its simulated modem at 115,200
   bit/s gives the stream, and its virtual times are those of the same
   download on the real clock (some 42 s, a progress event every quarter of
   a second). The first --real-slots slots run the build's tkw itself on
   the real clock against its simulated modem: what the followers cost a
   download is their time to flash, alone and followed.
   - change latency: from the moment a stand-in wrote a progress event to
     the moment each follower read the change it made (the station's own
     wait for the event file included), p50 and p99; and from the moment
     the station made the change (the slot's changed_at) to the same read;
   - the station's CPU (its process alone, not the stand-ins) per wall
     second, alone and followed.
2. With the followers, at the old stand-in's pace (a whole download's events
   in about two seconds, some twenty times as many downloads and four times
   as many changes as real ones), until --units units: the same latencies
   and CPU under that stress, and the station's resident memory after the
   first tenth of the units and at the end.
"""

import argparse
import bisect
import collections
import datetime
import glob
import http.client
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

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE_CONFIG = os.path.join(os.path.dirname(HERE), "examples", "orv.cfg")

# The stand-in reads what it is to do from files beside it, at each start:
# PACE ("real" replays RECORDED at its own times, "fast" the two-second
# download), and writes each progress event's moment to WRITES/<device>.
STAND_IN = r'''
import datetime, json, os, sys, time, uuid
if "--version" in sys.argv:
    print("tkw 1.0.0")
    print("firmware: ORVANE MODEM FIRMWARE V2.31")
    sys.exit(0)
fd = int(next(a for a in sys.argv if a.startswith("--events=fd:"))[12:])
port = next(a for a in sys.argv if a.startswith("--port="))[7:]
device = os.path.basename(port)
if device in REAL:
    # The real program on its own simulated modem, on the real clock.
    os.execv(TKW, [TKW] + [a for a in sys.argv[1:] if not a.startswith("--port=")])
with open(PACE) as f:
    pace = f.read().strip()
out = os.fdopen(fd, "w")
writes = open(os.path.join(WRITES, device), "a")
t0 = time.monotonic()
run = str(uuid.uuid4())
def ev(e):
    e["t"] = round(time.monotonic() - t0, 3)
    out.write(json.dumps(e) + "\n")
    out.flush()
    if e["event"] == "progress":
        writes.write("%s %d %.6f\n" % (e["stage"], e["sent"], time.time()))
        writes.flush()
def end():
    return {"event": "end", "status": 20, "exit": 0,
            "virtual_s": round(time.monotonic() - t0, 3),
            "wall_s": round(time.monotonic() - t0, 3),
            "utc": datetime.datetime.now(datetime.timezone.utc).strftime(
                "%Y-%m-%dT%H:%M:%S.%fZ")}
if pace == "real":
    with open(RECORDED) as f:
        stream = [json.loads(line) for line in f]
    for e in stream:
        wait = t0 + e["t"] - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        if e["event"] == "start":
            e.update(run=run, device=port, pid=os.getpid(), clock="real")
        elif e["event"] == "end":
            e = end()
        ev(e)
    sys.exit(0)
ev(dict(event="start", version=1, run=run, device=port, com=2, rate=115200,
        switches=["/q", "/p"], clock="fast", pid=os.getpid(),
        firmware={"name": "ORVANE MODEM FIRMWARE", "version": "V2.31", "crc": "0x939E",
                  "package": "built-in"}))
for stage, total in (("loader", 20000), ("code", 317206)):
    ev(dict(event="phase", phase="image", edge="begin", stage=stage, total=total))
    for i in range(1, 11):
        time.sleep(0.1)
        ev(dict(event="progress", stage=stage, sent=total * i // 10, total=total))
    ev(dict(event="phase", phase="image", edge="end", stage=stage, sent=total, xoff=0,
            longest_xoff_s=0))
ev(dict(event="message", text="Modem reports successful download!", status=20))
ev(end())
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


def written(writes):
    """(slot, stage, sent) -> the sorted moments a stand-in wrote it."""
    found = collections.defaultdict(list)
    for path in glob.glob(os.path.join(writes, "*")):
        slot = os.path.basename(path)[3:]  # devN
        with open(path) as f:
            for line in f:
                stage, sent, at = line.split()
                found[(slot, stage, int(sent))].append(float(at))
    for times in found.values():
        times.sort()
    return found


def followers_process(port, count, writes, results, ready, done):
    """`count` followers in threads; their latencies (s) to `results`:
    from the stand-in's write, and from the station's change."""
    stop = threading.Event()
    seen = []
    lock = threading.Lock()

    def on_event(kind, data):
        if kind == "slot" and data.get("changed_at"):
            at = time.time()
            p = data.get("progress") or {}
            with lock:
                seen.append((data["slot"], p.get("stage"), p.get("sent"), at,
                             data["changed_at"]))

    threads = [threading.Thread(target=events, args=(port, stop, on_event), daemon=True)
               for _ in range(count)]
    for t in threads:
        t.start()
    ready.set()
    done.wait()
    stop.set()
    writes_at = written(writes)
    from_write, from_change = [], []
    for slot, stage, sent, at, changed_at in seen:
        from_change.append(at - moment(changed_at))
        times = writes_at.get((slot, stage, sent))
        if times:
            i = bisect.bisect_right(times, at)
            # The write of this very run: the same figures come again in
            # the slot's next download, some seconds later.
            if i and at - times[i - 1] < 5:
                from_write.append(at - times[i - 1])
    results.put((from_write, from_change))


class Followers:
    def __init__(self, port, count, writes):
        self.results = multiprocessing.Queue()
        self.ready, self.done = multiprocessing.Event(), multiprocessing.Event()
        self.processes = []
        per = max(1, count // 5)
        left = count
        while left > 0:
            n = min(per, left)
            left -= n
            p = multiprocessing.Process(target=followers_process, args=(
                port, n, writes, self.results, self.ready, self.done))
            p.start()
            self.processes.append(p)
        self.ready.wait(60)
        time.sleep(1)

    def end(self):
        """Their latencies, from the write and from the change."""
        self.done.set()
        from_write, from_change = [], []
        for _ in self.processes:
            w, c = self.results.get(timeout=300)
            from_write += w
            from_change += c
        for p in self.processes:
            p.join(60)
        return from_write, from_change


def stat_cpu_seconds(path):
    """User and system CPU seconds of a /proc stat file."""
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    return stat_cpu_seconds("/proc/%d/stat" % pid)


def thread_cpu_seconds(pid):
    """(the main thread's CPU seconds, the other threads')."""
    main = others = 0.0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            seconds = stat_cpu_seconds("/proc/%d/task/%s/stat" % (pid, tid))
        except OSError:
            continue
        if int(tid) == pid:
            main += seconds
        else:
            others += seconds
    return main, others


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def record_stream(build, work):
    """A real download's event stream: the build's tkw on the fast clock,
    whose virtual times are the real clock's."""
    folder = os.path.join(work, "recorded")
    os.makedirs(folder)
    shutil.copyfile(EXAMPLE_CONFIG, os.path.join(folder, "orv.cfg"))
    path = os.path.join(folder, "events.jsonl")
    env = {k: v for k, v in os.environ.items() if not k.startswith("TKW_")}
    env["TKW_CLOCK"] = "fast"
    subprocess.run([os.path.join(build, "tkw"), "--events=" + path, "/q", "/p", "/b=11"],
                   cwd=folder, env=env, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    return path


class Station:
    def __init__(self, build, work, slots, real_slots=0):
        self.port = self.free_port()
        self.work = work
        self.out = os.path.join(work, "out")
        self.writes = os.path.join(work, "writes")
        os.makedirs(self.writes)
        self.pace_file = os.path.join(work, "pace")
        self.pace("fast")
        recorded = record_stream(build, work)
        tkw = os.path.join(work, "tkw")
        with open(tkw, "w") as f:
            f.write("#!%s\nPACE = %r\nRECORDED = %r\nWRITES = %r\nTKW = %r\nREAL = %r\n%s" % (
                sys.executable, self.pace_file, recorded, self.writes,
                os.path.join(build, "tkw"),
                {"dev%d" % n for n in range(1, real_slots + 1)}, STAND_IN))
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
             "--listen=127.0.0.1:%d" % self.port, "--out=" + self.out,
             "--config=" + EXAMPLE_CONFIG, "--tkw=" + tkw, "--", "/b=11"],
            stdout=self.log, stderr=subprocess.STDOUT, env=env, stdin=subprocess.DEVNULL)
        token_file = os.path.join(work, "config", "tkw", "station-token")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(self.log.name) as f:
                if "listening on" in f.read():
                    break
            time.sleep(0.1)
        with open(token_file) as f:
            self.token = f.read().strip()

    def pace(self, pace):
        with open(self.pace_file, "w") as f:
            f.write(pace + "\n")

    @staticmethod
    def free_port():
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    def post(self, path):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.request("POST", path, body=b"",
                     headers={"Host": "127.0.0.1:%d" % self.port,
                              "Authorization": "Bearer " + self.token})
        response = conn.getresponse()
        response.read()
        conn.close()
        return response.status

    def start(self, slot):
        return self.post("/api/slots/%s/start" % slot)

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

    def run_for(self, seconds, slots, spread):
        """Starts the slots `spread` seconds apart in all, as units come to
        a line, and each again on its verdict for `seconds`; then stops
        those still flashing and waits for their verdicts."""
        flashing = set()
        self.slot_seconds = collections.defaultdict(list)
        lock = threading.Lock()
        over = threading.Event()
        stop = threading.Event()

        def on_event(kind, data):
            if kind != "slot":
                return
            with lock:
                if data["state"] == "flashing":
                    flashing.add(data["slot"])
                    return
                if data["slot"] not in flashing:
                    return
                flashing.discard(data["slot"])
                if data["state"] == "ok":
                    self.slot_seconds[data["slot"]].append(data["verdict"]["seconds"])
            if not over.is_set():
                threading.Thread(target=self.start, args=(data["slot"],)).start()

        follower = threading.Thread(target=events, args=(self.port, stop, on_event),
                                    daemon=True)
        follower.start()
        time.sleep(0.5)
        t0 = time.monotonic()
        for n in range(1, slots + 1):
            time.sleep(max(0.0, t0 + spread * (n - 1) / slots - time.monotonic()))
            self.start(n)
        time.sleep(max(0.0, t0 + seconds - time.monotonic()))
        over.set()
        with lock:
            left = list(flashing)
        for name in left:
            self.post("/api/slots/%s/stop" % name)
        deadline = time.monotonic() + 60
        while flashing and time.monotonic() < deadline:
            time.sleep(0.1)
        stop.set()
        time.sleep(1)

    def folders(self):
        # The station's run folder, and a folder in it per download.
        return set(glob.glob(os.path.join(self.out, "*", "*")))

    def real_downloads(self, folders):
        """The wall seconds of the real tkw's whole good downloads in these
        folders (not those stopped at the end of a round)."""
        found = []
        for folder in folders:
            try:
                with open(os.path.join(folder, "events.jsonl")) as f:
                    lines = [json.loads(line) for line in f if line.strip()]
            except (OSError, ValueError):
                continue
            if lines and lines[0].get("device") == "modem" and \
                    lines[-1].get("event") == "end" and lines[-1].get("exit") == 0:
                found.append(lines[-1]["wall_s"])
        return found

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=120)
        self.log.close()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] * 1000


def say_latency(name, from_write, from_change):
    print("%s: change latency from the event written p50 %.1f ms, p99 %.1f ms (%d reads); "
          "from the station's change p50 %.1f ms, p99 %.1f ms"
          % (name, percentile(from_write, 0.5), percentile(from_write, 0.99), len(from_write),
             percentile(from_change, 0.5), percentile(from_change, 0.99)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--slots", type=int, default=32)
    parser.add_argument("--followers", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=240)
    parser.add_argument("--real-slots", type=int, default=2)
    parser.add_argument("--units", type=int, default=2000)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="tkw-station-bench-")
    try:
        station = Station(os.path.abspath(args.build), work, args.slots, args.real_slots)
        pid = station.proc.pid
        # The stream's own length: the slots start spread over one download.
        spread = 42.0
        station.pace("real")

        def real_round(followers):
            before = station.folders()
            cpu0, wall0 = thread_cpu_seconds(pid), time.monotonic()
            station.run_for(args.seconds, args.slots, spread)
            wall = time.monotonic() - wall0
            cpu = [(b - a) / wall for a, b in zip(cpu0, thread_cpu_seconds(pid))]
            latencies = followers.end() if followers else None
            held = [s for n in range(1, args.real_slots + 1)
                    for s in station.slot_seconds[str(n)]]
            return cpu, (station.real_downloads(station.folders() - before), held), latencies

        cpu_alone, real_alone, _ = real_round(None)
        cpu_followed, real_followed, (from_write, from_change) = real_round(
            Followers(station.port, args.followers, station.writes))

        station.pace("fast")
        followers = Followers(station.port, args.followers, station.writes)
        memory = []
        tenth = max(1, args.units // 10)

        def on_unit(n):
            if n in (tenth, args.units // 2, args.units):
                memory.append((n, rss_mib(pid)))

        cpu0, wall0 = cpu_seconds(pid), time.monotonic()
        station.run_units(args.units, args.slots, on_unit)
        cpu_fast = (cpu_seconds(pid) - cpu0) / (time.monotonic() - wall0)
        fast_write, fast_change = followers.end()
        station.stop()

        print("slots %d (%d of them the real tkw on its simulated modem), followers %d"
              % (args.slots, args.real_slots, args.followers))
        print("at the pace of real downloads, %d s a round:" % args.seconds)
        say_latency("  followed", from_write, from_change)
        for what, cpu in (("alone", cpu_alone), ("followed", cpu_followed)):
            print("  station CPU %s: %.1f %% of a core (its event loop %.1f %%, the "
                  "supervisor's and other threads %.1f %%)"
                  % (what, sum(cpu) * 100, cpu[0] * 100, cpu[1] * 100))
        for i, what in enumerate(("the real tkw's download (its wall_s)",
                                  "its slot held, start to verdict")):
            alone, followed = real_alone[i], real_followed[i]
            if alone and followed:
                a, f = statistics.mean(alone), statistics.mean(followed)
                print("  %s: %.3f s alone (%d), %.3f s followed (%d): %+.2f %%"
                      % (what, a, len(alone), f, len(followed), (f - a) / a * 100))
        print("at the fast stand-in's pace, %d units:" % args.units)
        say_latency("  followed", fast_write, fast_change)
        print("  station CPU: %.1f %% of a core" % (cpu_fast * 100))
        print("  station memory: %s" % ", ".join("%.1f MiB after %d units" % (mib, n)
                                                  for n, mib in memory))
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
