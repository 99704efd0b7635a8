#!/usr/bin/env python3
"""tkw-fleet: flashes many modems at once, one tkw process per device.

    tkw-fleet [options] DEVICE... [-- SWITCHES]

Each device gets its own tkw (its own emulated PC, so that one crash cannot
touch another) with the device on the switches' port and the same switches
(default /q; /p is always added). Every tkw writes its event stream to a
pipe the fleet reads; the live table, the per-device folder and the summary
come from those events, never from the program's screen.
"""

import argparse
import csv
import datetime
import json
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import time

# The protocol's facts come generated from tkw's headers (tkw_catalogue.py),
# beside this script in the build tree and where it is installed.
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import tkw_catalogue  # noqa: E402

SUCCESS_STATUS = tkw_catalogue.STATUS["Success"]
# The table is redrawn at most this often on a terminal.
REDRAW_SECONDS = 0.2
BAR_CELLS = 20
BY_ID = "/dev/serial/by-id"
# What a tkw that cannot be started at all ends with in its row.
LAUNCH_FAILED = 127
# How long each tkw has after Ctrl-C to give its port back.
STOP_WAIT_SECONDS = 10.0

PHASE_TEXT = tkw_catalogue.PHASE_TEXT
# The event stream's phases, in the order they come.
LOOKING_PHASE, ERASING_PHASE, IMAGE_PHASE, VERDICT_PHASE, RESET_PHASE, CONFIG_PHASE = \
    tkw_catalogue.PHASES


# ---------------------------------------------------------------- rows


class Row:
    """One device's download as its events tell it."""

    def __init__(self, device, name=None):
        self.device = device
        self.name = name or device
        self.phase = "waiting"
        self.stage = ""
        self.sent = 0
        self.total = 0
        self.started = None  # wall time the process started
        self.ended = None
        self.status = None
        self.exit = None
        self.message = ""
        self.reason = ""  # why it never ran, or what tkw said on stderr
        self.progress_at = None  # (wall time, bytes) of the first progress line of the image
        self.rate = 0.0
        self.folder = ""

    def take(self, event, now):
        """Updates the row from one event; `now` is the fleet's wall time."""
        kind = event.get("event")
        if kind == "phase":
            stage = event.get("stage", "")
            if event.get("edge") == "begin":
                self.phase = event.get("phase", "")
                self.stage = stage
                if self.phase == IMAGE_PHASE:
                    self.sent = 0
                    self.total = int(event.get("total", 0))
                    self.progress_at = (now, 0)
            elif event.get("phase") == IMAGE_PHASE:
                self.sent = int(event.get("sent", self.sent))
        elif kind == "progress":
            self.stage = event.get("stage", self.stage)
            self.sent = int(event.get("sent", 0))
            self.total = int(event.get("total", 0))
            if self.progress_at is None:
                self.progress_at = (now, self.sent)
            elif now > self.progress_at[0]:
                self.rate = (self.sent - self.progress_at[1]) / (now - self.progress_at[0])
        elif kind == "message":
            self.message = event.get("text", "")
        elif kind == "device-gone":
            # Says more than the program's own last line (13, 15) can.
            where = " ".join(w for w in (event.get("stage", ""), event.get("phase", "")) if w)
            self.reason = "device went away (%s) in %s after %s bytes sent" % (
                event.get("reason", ""), where or "no phase", event.get("sent", 0))
        elif kind == "end":
            self.status = event.get("status")
            self.exit = event.get("exit")
            self.phase = "done"

    @property
    def done(self):
        return self.exit is not None

    @property
    def good(self):
        return self.exit == 0 and self.status == SUCCESS_STATUS

    def finish(self, returncode, now, stderr_text=""):
        """The process has ended: what its exit code and stderr add."""
        self.ended = now
        if self.exit is None:
            # No end event: refused before it ran, killed, or it crashed.
            self.exit = returncode if returncode >= 0 else 128 - returncode
            lines = [l for l in stderr_text.splitlines() if l.strip()]
            if lines and not self.reason:
                self.reason = lines[-1].strip()
            elif returncode < 0 and not self.reason:
                self.reason = "tkw ended by signal %d" % -returncode
        self.phase = "done"

    def result(self):
        if self.good:
            return "ok"
        return "failed"

    def text(self):
        return self.reason or self.message

    def elapsed(self, now):
        if self.started is None:
            return 0.0
        return (self.ended or now) - self.started


def ordered(rows):
    """The summary's order: the good rows as given, the failed ones last."""
    return [r for r in rows if r.good] + [r for r in rows if not r.good]


def fleet_exit_code(rows):
    return 0 if rows and all(r.good for r in rows) else 1


def bar(sent, total, cells=BAR_CELLS):
    if total <= 0:
        return "." * cells
    full = min(cells, sent * cells // total)
    return "#" * full + "." * (cells - full)


def summary_records(rows, now):
    records = []
    for r in ordered(rows):
        records.append({
            "device": r.name,
            "path": r.device,
            "result": r.result(),
            "status": r.status,
            "exit": r.exit,
            "message": r.text(),
            "seconds": round(r.elapsed(now), 1),
            "folder": r.folder,
        })
    return records


def summary_table(rows, now):
    records = summary_records(rows, now)
    header = ("DEVICE", "RESULT", "STATUS", "TIME", "MESSAGE")
    lines = [header]
    for rec in records:
        status = "" if rec["status"] is None else str(rec["status"])
        lines.append((rec["device"], rec["result"], status, "%.1fs" % rec["seconds"],
                      rec["message"]))
    widths = [max(len(line[i]) for line in lines) for i in range(4)]
    out = []
    for line in lines:
        cells = [line[i].ljust(widths[i]) for i in range(4)] + [line[4]]
        out.append("  ".join(cells).rstrip())
    good = sum(1 for r in rows if r.good)
    out.append("%d of %d modems flashed; %d failed" % (good, len(rows), len(rows) - good))
    return "\n".join(out) + "\n"


def write_summary(rows, folder, now):
    records = summary_records(rows, now)
    with open(os.path.join(folder, "summary.json"), "w", encoding="utf-8") as f:
        json.dump({"devices": records, "good": sum(1 for r in rows if r.good),
                   "failed": sum(1 for r in rows if not r.good),
                   "exit": fleet_exit_code(rows)}, f, indent=2)
        f.write("\n")
    with open(os.path.join(folder, "summary.csv"), "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f)
        writer.writerow(["device", "path", "result", "status", "exit", "message", "seconds"])
        for rec in records:
            writer.writerow([rec["device"], rec["path"], rec["result"],
                             "" if rec["status"] is None else rec["status"], rec["exit"],
                             rec["message"], rec["seconds"]])


def live_table(rows, now, counts=None):
    lines = []
    width = max([len("DEVICE")] + [len(r.name) for r in rows])
    lines.append("%-*s  %-18s  %-*s  %8s  %7s  %s" % (
        width, "DEVICE", "PHASE", BAR_CELLS, "PROGRESS", "BYTES/S", "TIME", "RESULT"))
    for r in rows:
        phase = PHASE_TEXT.get(r.phase, r.phase)
        if r.stage and r.phase in tkw_catalogue.STAGED_PHASES:
            phase = "%s %s" % (r.stage, phase.split()[0] if r.phase == LOOKING_PHASE else phase)
        result = ""
        if r.done:
            result = "ok" if r.good else "FAILED %s" % (r.status if r.status is not None
                                                         else r.exit)
        rate = "%.0f" % r.rate if r.phase == IMAGE_PHASE else ""
        lines.append("%-*s  %-18s  %s  %8s  %6.1fs  %s" % (
            width, r.name, phase[:18], bar(r.sent, r.total), rate, r.elapsed(now), result))
    if counts is not None:
        lines.append("good %d  failed %d  (Ctrl-C ends the bench)" % counts)
    return lines


def event_line(row, event):
    """The plain line for one event when the output is not a terminal."""
    kind = event.get("event")
    if kind == "phase":
        what = "%s %s" % (event.get("phase"), event.get("edge"))
        if event.get("stage"):
            what = "%s %s" % (event["stage"], what)
        if "status" in event:
            what += " (%s)" % event["status"]
    elif kind == "progress":
        what = "%s %d/%d" % (event.get("stage"), event.get("sent", 0), event.get("total", 0))
    elif kind == "message":
        what = "message %s: %s" % (event.get("status"), event.get("text"))
    elif kind == "start":
        what = "start at %s bit/s" % event.get("rate")
    elif kind == "end":
        what = "end status %s exit %s" % (event.get("status"), event.get("exit"))
    else:
        what = json.dumps(event)
    return "%s %s" % (row.name, what)


# ------------------------------------------------------------ devices


def by_id_names():
    """Real device path to its stable /dev/serial/by-id name."""
    names = {}
    try:
        entries = os.listdir(BY_ID)
    except OSError:
        return names
    for entry in sorted(entries):
        link = os.path.join(BY_ID, entry)
        names.setdefault(os.path.realpath(link), link)
    return names


def listed_ports(text):
    """The ports of tkw --list-ports=json: [(path, "vvvv:pppp" or "")]."""
    ports = []
    for port in json.loads(text):
        ids = ""
        if port.get("vendor_id") and port.get("product_id"):
            ids = ("%s:%s" % (port["vendor_id"], port["product_id"])).lower()
        ports.append((port["path"], ids))
    return ports


def listing_source(tkw, matches):
    """The devices whose adapter type is one of `matches`, from tkw's listing."""
    wanted = {m.lower() for m in matches}

    def source():
        try:
            out = subprocess.run([tkw, "--list-ports=json"], capture_output=True, text=True,
                                 timeout=30).stdout
            ports = listed_ports(out)
        except (OSError, subprocess.SubprocessError, ValueError, KeyError, TypeError):
            return []
        return [path for path, ids in ports if ids in wanted]

    return source


def command_source(command):
    """A device source of one's own: a command that prints one path a line."""

    def source():
        try:
            out = subprocess.run(command, shell=True, capture_output=True, text=True,
                                 timeout=30).stdout
        except (OSError, subprocess.SubprocessError):
            return []
        return [line.strip() for line in out.splitlines() if line.strip()]

    return source


# ------------------------------------------------------------ the run


def switches_for(given):
    switches = list(given) if given else ["/q"]
    if not any(s.lower() == "/p" for s in switches):
        switches.append("/p")
    return switches


def folder_name(device, taken):
    # No dots: a device named ".." must not lead out of the output folder.
    base = re.sub(r"[^A-Za-z0-9_-]+", "_", device.strip("/")) or "device"
    name, n = base, 2
    while name in taken:
        name = "%s-%d" % (base, n)
        n += 1
    taken.add(name)
    return name


class Fleet:
    def __init__(self, args, out):
        self.args = args
        self.out = out
        self.rows = []
        self.procs = {}  # row -> (Popen, events file, stderr path)
        self.selector = selectors.DefaultSelector()
        self.buffers = {}
        self.folders = set()
        self.names = by_id_names()
        self.interactive = sys.stdout.isatty() and not args.plain
        self.drawn = 0
        self.stopping = False

    def start(self, device):
        name = self.names.get(os.path.realpath(device), device)
        row = Row(device, name)
        row.folder = folder_name(device, self.folders)
        folder = os.path.join(self.out, row.folder)
        os.makedirs(folder, exist_ok=True)
        self.rows.append(row)
        row.started = time.monotonic()
        if not os.path.exists(device):
            row.reason = "%s: no such device" % device
            row.finish(1, time.monotonic())
            self.plain("%s failed: %s" % (row.name, row.reason))
            return row
        read_end, write_end = os.pipe()
        # An absolute path: tkw takes a value without a slash for one of its words.
        command = [self.args.tkw, "--port=" + os.path.abspath(device),
                   "--events=fd:%d" % write_end]
        if self.args.trace:
            command.append("--trace=" + os.path.join(folder, "trace.txt"))
        command += ["--"] + switches_for(self.args.switches)
        stdout = open(os.path.join(folder, "output.txt"), "wb")
        stderr_path = os.path.join(folder, "stderr.txt")
        stderr = open(stderr_path, "wb")
        env = dict(os.environ)
        # A download on a device keeps wall time, and one trace file for all
        # would mix them: --trace gives each its own.
        for name in ("TKW_CLOCK", "TKW_TRACE", "TKW_EVENTS"):
            env.pop(name, None)
        try:
            # A session of its own: no controlling terminal to draw on, and
            # the fleet's Ctrl-C reaches only the fleet, which stops each tkw.
            proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stdout,
                                    stderr=stderr, pass_fds=(write_end,), env=env,
                                    start_new_session=True)
        except OSError as error:
            os.close(read_end)
            row.reason = "tkw cannot be started: %s" % error
            row.finish(LAUNCH_FAILED, time.monotonic())
            return row
        finally:
            os.close(write_end)
            stdout.close()
            stderr.close()
        events = open(os.path.join(folder, "events.jsonl"), "wb")
        os.set_blocking(read_end, False)
        self.selector.register(read_end, selectors.EVENT_READ, row)
        self.procs[row] = (proc, events, stderr_path, read_end)
        self.buffers[read_end] = b""
        return row

    def plain(self, text):
        if not self.interactive:
            print(text, flush=True)

    def pump(self, timeout):
        for key, _ in self.selector.select(timeout):
            self.read(key.fd, key.data)
        self.reap()

    def read(self, fd, row):
        """Takes what the pipe holds; False once it is empty or closed."""
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return False
        if not chunk:
            self.selector.unregister(fd)
            return False
        _, events, _, _ = self.procs[row]
        events.write(chunk)
        events.flush()
        data = self.buffers[fd] + chunk
        *lines, self.buffers[fd] = data.split(b"\n")
        for line in lines:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            row.take(event, time.monotonic())
            if event.get("event") != "progress" or not self.interactive:
                self.plain(event_line(row, event))
        return True

    def reap(self):
        for row, (proc, events, stderr_path, fd) in list(self.procs.items()):
            if proc.poll() is None:
                continue
            # What is left in the pipe belongs to the row.
            while fd in self.selector.get_map() and self.read(fd, row):
                pass
            if fd in self.selector.get_map():
                self.selector.unregister(fd)
            os.close(fd)
            events.close()
            try:
                with open(stderr_path, encoding="utf-8", errors="replace") as f:
                    stderr_text = f.read()
            except OSError:
                stderr_text = ""
            row.finish(proc.returncode, time.monotonic(), stderr_text)
            del self.procs[row]
            self.plain("%s %s: status %s exit %s %s" % (
                row.name, row.result(), row.status, row.exit, row.text()))

    def running(self):
        return bool(self.procs)

    def draw(self, counts=None):
        if not self.interactive:
            return
        lines = live_table(self.rows, time.monotonic(), counts)
        columns = shutil.get_terminal_size().columns
        text = ""
        if self.drawn:
            text += "\x1b[%dA" % self.drawn
        for line in lines:
            text += "\r" + line[:columns - 1] + "\x1b[K\n"
        sys.stdout.write(text)
        sys.stdout.flush()
        self.drawn = len(lines)

    def stop_all(self):
        """Ctrl-C: every tkw is asked to end and given time to put its port back."""
        self.stopping = True
        for proc, _, _, _ in self.procs.values():
            try:
                proc.send_signal(signal.SIGTERM)
            except OSError:
                pass
        deadline = time.monotonic() + STOP_WAIT_SECONDS
        while self.running() and time.monotonic() < deadline:
            self.pump(0.1)
        for row, (proc, _, _, _) in list(self.procs.items()):
            proc.kill()
            proc.wait()
            row.reason = row.reason or "stopped"
        self.reap()
        for row in self.rows:
            if row.exit is not None and not row.good and not row.reason and row.status is None:
                row.reason = "stopped"


def parse_arguments(argv):
    switches = []
    if "--" in argv:
        at = argv.index("--")
        argv, switches = argv[:at], argv[at + 1:]
    parser = argparse.ArgumentParser(
        prog="tkw-fleet", usage="tkw-fleet [options] DEVICE... [-- SWITCHES]",
        description="Flashes many modems at once: one tkw per device, the same switches "
                    "(default /q; /p is always added).")
    parser.add_argument("devices", nargs="*", metavar="DEVICE")
    parser.add_argument("--out", help="output folder (default: a new time-stamped folder)")
    parser.add_argument("--trace", action="store_true", help="write each device's line trace")
    parser.add_argument("--match", action="append", default=[], metavar="VID:PID",
                        help="every USB serial port of this adapter type (as --list-ports)")
    parser.add_argument("--watch", action="store_true",
                        help="flash each matching device as it appears, until Ctrl-C")
    parser.add_argument("--device-source", metavar="COMMAND",
                        help="with --watch: a command that prints the device paths, one a line")
    parser.add_argument("--poll", type=float, default=1.0, metavar="SECONDS",
                        help="with --watch: how often devices are looked for")
    parser.add_argument("--plain", action="store_true",
                        help="plain lines even on a terminal")
    parser.add_argument("--tkw", default=None, help="the tkw program to run")
    args = parser.parse_args(argv)
    args.switches = switches
    for m in args.match:
        if not re.fullmatch(r"[0-9a-fA-F]{4}:[0-9a-fA-F]{4}", m):
            parser.error("--match %s is not VID:PID in hexadecimal (such as 0403:6001)" % m)
    if args.watch and not (args.match or args.device_source):
        parser.error("--watch needs --match or --device-source")
    if not args.watch and not args.devices and not args.match:
        parser.error("no devices: give paths, --match VID:PID or --watch")
    if args.tkw is None:
        beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tkw")
        args.tkw = beside if os.access(beside, os.X_OK) else (shutil.which("tkw") or "tkw")
    return args


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    out = args.out or datetime.datetime.now().strftime("tkw-fleet-%Y%m%d-%H%M%S")
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as error:
        print("tkw-fleet: %s: %s" % (out, error.strerror), file=sys.stderr)
        return 2
    fleet = Fleet(args, out)
    interrupted = []

    def on_interrupt(signum, frame):
        interrupted.append(signum)

    signal.signal(signal.SIGINT, on_interrupt)
    signal.signal(signal.SIGTERM, on_interrupt)

    source = None
    if args.device_source:
        source = command_source(args.device_source)
    elif args.match:
        source = listing_source(args.tkw, args.match)

    devices = list(args.devices)
    if args.match and not args.watch:
        devices += [d for d in source() if d not in devices]
        if not devices:
            print("tkw-fleet: no serial port matches %s" % ", ".join(args.match),
                  file=sys.stderr)
    seen = set()
    for device in devices:
        if device in seen:
            continue
        seen.add(device)
        fleet.start(device)

    present = set()
    next_poll = 0.0
    last_draw = 0.0
    last_counts = None
    while not interrupted:
        now = time.monotonic()
        if args.watch and now >= next_poll:
            next_poll = now + args.poll
            current = set(source())
            # A device flashed once is flashed again only after it has gone
            # and come back (the next modem on the same adapter).
            for device in sorted(current - present):
                if not any(r.device == device and not r.done for r in fleet.rows):
                    fleet.start(device)
            present = current
        elif not args.watch and not fleet.running():
            break
        fleet.pump(0.05)
        if time.monotonic() - last_draw >= REDRAW_SECONDS:
            last_draw = time.monotonic()
            counts = None
            if args.watch:
                done = [r for r in fleet.rows if r.done]
                counts = (sum(1 for r in done if r.good), sum(1 for r in done if not r.good))
                if counts != last_counts:
                    fleet.plain("good %d  failed %d" % counts)
                    last_counts = counts
            fleet.draw(counts)
    if interrupted:
        fleet.stop_all()
    if args.watch:
        # The count as the bench ends: a modem that finished just before
        # Ctrl-C counts, though no redraw came between.
        done = [r for r in fleet.rows if r.done]
        counts = (sum(1 for r in done if r.good), sum(1 for r in done if not r.good))
        if counts != last_counts:
            fleet.plain("good %d  failed %d" % counts)
    fleet.draw()
    now = time.monotonic()
    if args.watch:
        # The bench's summary is of what finished.
        rows = [r for r in fleet.rows if r.done]
    else:
        rows = fleet.rows
    write_summary(rows, out, now)
    sys.stdout.write("\n" + summary_table(rows, now))
    print("output in %s" % out)
    sys.stdout.flush()
    return fleet_exit_code(rows)


if __name__ == "__main__":
    sys.exit(main())
