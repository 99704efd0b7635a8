#!/usr/bin/python3
"""tkw-fleet: flashes many modems at once, one tkw process per device.

    tkw-fleet [options] DEVICE... [-- SWITCHES]

Each device gets its own tkw (its own emulated PC, so that one crash cannot
touch another) with the device on the switches' port and the same switches
(default /q; /p is always added). Every tkw writes its event stream into
its device's folder, which the fleet follows; the live table and the summary
come from those events, never from the program's screen, and what a tkw
wrote stays whole in its folder whatever becomes of the fleet. Every device
leaves a record (tkw_records) whatever ends its download.
"""

import argparse
import collections
import csv
import ctypes
import datetime
import errno
import io
import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

# The protocol's facts come generated from tkw's headers (tkw_catalogue.py),
# beside this script in the build tree and where it is installed.
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import tkw_catalogue  # noqa: E402
from tkw_records import files, record, store, writer  # noqa: E402
from tkw_records.record import shown  # noqa: E402

SUCCESS_STATUS = tkw_catalogue.STATUS["Success"]
# The table is redrawn at most this often on a terminal.
REDRAW_SECONDS = 0.2
BAR_CELLS = 20
BY_ID = "/dev/serial/by-id"
# What a tkw that cannot be started at all ends with in its row.
LAUNCH_FAILED = 127
# How long each tkw has after Ctrl-C to give its port back.
STOP_WAIT_SECONDS = 10.0
# The exit code after a signal n is 128+n (Ctrl-C: 130); a standard output
# that went away (a closed pipe or terminal) ends the fleet as SIGPIPE would.
SIGNAL_EXIT_BASE = 128
CLOSED_OUTPUT_EXIT = SIGNAL_EXIT_BASE + signal.SIGPIPE
USAGE_EXIT = 2
# The program's own line for a failure: "ERROR(30) Modem code is corrupted".
PROGRAM_ERROR = re.compile(r"ERROR\(\d+\)")
# How long a --device-source command may take, and how often the fleet
# looks whether it is stopping meanwhile.
SOURCE_SECONDS = 30.0
SOURCE_CHECK_SECONDS = 0.1
# A record lost for good (neither spooled nor delivered) outweighs the
# downloads' 0 or 1: nothing else will ever tell of that download.
RECORD_LOST_EXIT = 3
# The configuration file tkw reads from its working folder.
CONFIG_NAME = "orv.cfg"
PR_SET_PDEATHSIG = 1
# The CPU one download takes, as a share of one processor: tkw (its emulated
# PC) and the fleet's part of following it, at 115,200 bit/s on the real
# clock. Measured with /usr/bin/time of one tkw against tkw-modem on a shared
# two-core machine (1.57 s of CPU in 36.5 s: 0.043), and by bench/fleet.py
# (1.4 to 1.8 s per device, the fleet's share included: up to 0.048). A
# slower rate takes as much CPU per second (57,600 bit/s: 2.80 s in 68.4 s,
# 0.041; 19,200 bit/s: 8.14 s in 190.7 s, 0.043): the emulated PC runs its
# loop whatever the line carries, so the one figure stands for every rate.
CPU_PER_DOWNLOAD = 0.05
# The fleet plans on half the processors it may use: a machine busy with
# other work (a build, a virtual machine's neighbour) still keeps every
# download's line on time.
CPU_SHARE = 0.5
CGROUP_ROOT = "/sys/fs/cgroup"

# A device beyond the machine's capacity waits, saying so, until a place frees up.
WAITING = "waiting for a free place"
NOT_STARTED = "not started: the fleet was stopped while it waited for a free place"

PHASE_TEXT = tkw_catalogue.PHASE_TEXT
# The event stream's phases, in the order they come.
LOOKING_PHASE, ERASING_PHASE, IMAGE_PHASE, VERDICT_PHASE, RESET_PHASE, CONFIG_PHASE = \
    tkw_catalogue.PHASES


# ------------------------------------------------------------ capacity


def cgroup_cpus(root=CGROUP_ROOT, own="/proc/self/cgroup"):
    """The processors this process's cgroup allows it (its CPU quota, on
    cgroup v2 or v1), or None where there is no quota."""
    try:
        with open(own) as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for line in lines:
        _, controllers, path = line.split(":", 2)
        if controllers == "":
            quota_files = [(os.path.join(root, path.lstrip("/"), "cpu.max"), None)]
        elif "cpu" in controllers.split(","):
            folder = os.path.join(root, controllers, path.lstrip("/"))
            quota_files = [(os.path.join(folder, "cpu.cfs_quota_us"),
                      os.path.join(folder, "cpu.cfs_period_us"))]
        else:
            continue
        for quota_file, period_file in quota_files:
            try:
                with open(quota_file) as f:
                    words = f.read().split()
                if period_file:
                    with open(period_file) as f:
                        words.append(f.read().strip())
                quota, period = words[0], words[1]
                if quota not in ("max", "-1") and int(period) > 0:
                    return int(quota) / int(period)
            except (OSError, ValueError, IndexError):
                continue
    return None


def default_jobs(cpus=None):
    """How many downloads this machine carries at once: the processors it
    may use, with the margin CPU_SHARE keeps, over the CPU one download takes."""
    if cpus is None:
        try:
            cpus = len(os.sched_getaffinity(0))
        except (AttributeError, OSError):
            cpus = os.cpu_count() or 1
        quota = cgroup_cpus()
        if quota is not None:
            cpus = min(cpus, quota)
    return max(1, int(cpus * CPU_SHARE / CPU_PER_DOWNLOAD))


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
        self.message_status = None
        self.reason = ""  # why it never ran, or what tkw said on stderr
        self.progress_at = None  # (wall time, bytes) of the first progress line of the image
        self.rate = 0.0
        self.folder = ""
        self.stopped = False  # still running when the fleet was stopped
        self.events_seen = False
        self.config = None  # the configuration phase's end event
        self.firmware = None  # the start event's firmware: what the run flashes
        self.started_utc = None
        self.base = None  # what its record holds from the start
        self.events = []  # every event read: its record is made from them
        self.stall = None  # the end event's stall_s: how long tkw itself was held up
        self.queued = False  # waiting for a free place
        self.not_started = False  # never started: the fleet stopped while it waited

    def take(self, event, now):
        """Updates the row from one event; `now` is the fleet's wall time."""
        kind = event.get("event")
        self.events_seen = True
        self.events.append(event)
        if kind == "start":
            self.firmware = event.get("firmware")
        elif kind == "phase":
            stage = event.get("stage", "")
            if event.get("phase") == CONFIG_PHASE and event.get("edge") == "end":
                self.config = event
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
            self.message = record.kept_message(self.message, self.message_status, event)
            self.message_status = event.get("status")
        elif kind == "device-gone":
            # Says more than the program's own last line (13, 15) can.
            where = " ".join(w for w in (event.get("stage", ""), event.get("phase", "")) if w)
            self.reason = "device went away (%s) in %s after %s bytes sent" % (
                event.get("reason", ""), where or "no phase", event.get("sent", 0))
        elif kind == "end":
            self.status = event.get("status")
            self.exit = event.get("exit")
            self.phase = "done"
            # A signal ended the run in order: the row still says so.
            if event.get("signal") and not self.reason:
                self.reason = "tkw ended by signal %d" % event["signal"]
            # A failure that was tkw's own stall says so, not the modem's line.
            if not self.reason:
                self.reason = record.stall_line(event)
            stall = event.get("stall_s")
            if isinstance(stall, (int, float)) and not isinstance(stall, bool) and \
                    math.isfinite(stall):
                self.stall = stall

    @property
    def done(self):
        return self.exit is not None or self.not_started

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
            elif not self.reason:
                # Something that is no tkw, or a tkw that could not write.
                self.reason = "tkw ended with exit code %d and %s" % (
                    self.exit, "no end event" if self.events_seen else "no events")
        self.phase = "done"

    def result(self):
        if self.good:
            return "ok"
        return "stopped" if self.stopped else "failed"

    def config_text(self):
        """The configuration's outcome: "configured 4/4", "no reply to 4 of 4"."""
        return record.config_outcome(self.config)

    def text(self):
        return self.reason or self.message

    def firmware_text(self):
        """The firmware as the run named it: "NAME VERSION (0x1A2B)"."""
        return firmware_text(self.firmware, short=True)

    def elapsed(self, now):
        if self.started is None:
            return 0.0
        return (self.ended or now) - self.started


def firmware_text(firmware, short=False):
    """A start event's firmware as a summary says it; "" when there is none."""
    if not isinstance(firmware, dict):
        return ""
    text = shown("%s %s" % (firmware.get("name", ""), firmware.get("version", "")))
    if short:
        return "%s (%s)" % (text, shown(str(firmware.get("crc", ""))))
    return "%s, code CRC %s, package %s" % (text, shown(str(firmware.get("crc", ""))),
                                            shown(str(firmware.get("package", ""))))


def firmware_lines(rows):
    """What the fleet flashed: one line per firmware its tkws named."""
    named = []
    for r in rows:
        text = firmware_text(r.firmware)
        if text and text not in named:
            named.append(text)
    return ["firmware: %s" % text for text in named]


def ordered(rows):
    """The summary's order: the good rows as given, the failed ones last."""
    return [r for r in rows if r.good] + [r for r in rows if not r.good]


def fleet_exit_code(rows):
    return 0 if rows and all(r.good for r in rows) else 1


def counts_of(rows):
    """(good, failed, stopped) of the rows that have ended."""
    done = [r for r in rows if r.done]
    good = sum(1 for r in done if r.good)
    stopped = sum(1 for r in done if not r.good and r.stopped)
    return good, len(done) - good - stopped, stopped


def counts_line(counts):
    good, failed, stopped = counts
    text = "good %d  failed %d" % (good, failed)
    return text + ("  stopped %d" % stopped if stopped else "")


def bar(sent, total, cells=BAR_CELLS):
    if total <= 0:
        return "." * cells
    full = min(cells, sent * cells // total)
    return "#" * full + "." * (cells - full)


def summary_records(rows, now):
    records = []
    for r in ordered(rows):
        records.append({
            "device": shown(r.name),
            "path": shown(r.device),
            "result": r.result(),
            "status": r.status,
            "exit": r.exit,
            "message": shown(r.text()),
            "seconds": round(r.elapsed(now), 1),
            "folder": r.folder,
            "config": r.config_text(),
            "firmware": r.firmware if isinstance(r.firmware, dict) else None,
            "stall_s": None if r.stall is None else round(r.stall, 3),
        })
    return records


def config_line(config_file):
    return "configuration: %s" % (shown(config_file) if config_file else "none (no %s)"
                                  % CONFIG_NAME)


def summary_table(rows, now, config_file=None):
    records = summary_records(rows, now)
    header = ("DEVICE", "RESULT", "STATUS", "TIME", "CONFIG", "MESSAGE")
    lines = [header]
    for rec in records:
        status = "" if rec["status"] is None else str(rec["status"])
        lines.append((rec["device"], rec["result"], status, "%.1fs" % rec["seconds"],
                      rec["config"], rec["message"]))
    last = len(header) - 1
    widths = [max(len(line[i]) for line in lines) for i in range(last)]
    out = []
    for line in lines:
        cells = [line[i].ljust(widths[i]) for i in range(last)] + [line[last]]
        out.append("  ".join(cells).rstrip())
    good, failed, stopped = counts_of(rows)
    failed += len(rows) - good - failed - stopped  # rows that never ended
    total = "%d of %d modems flashed; %d failed" % (good, len(rows), failed)
    if stopped:
        total += "; %d stopped" % stopped
    out.append(total)
    out.append(config_line(config_file))
    out += firmware_lines(rows)
    return "\n".join(out) + "\n"


def write_summary(rows, folder, now, config_file=None, exit_code=None):
    """summary.json and summary.csv, each whole or not at all: written aside,
    then renamed over the last ones. OSError when they cannot be."""
    records = summary_records(rows, now)
    good, failed, stopped = counts_of(rows)
    summary = io.StringIO()
    json.dump({"devices": records, "good": good,
               "failed": len(rows) - good - stopped, "stopped": stopped,
               "config_file": shown(config_file) if config_file else None,
               "exit": fleet_exit_code(rows) if exit_code is None else exit_code},
              summary, indent=2)
    summary.write("\n")
    table = io.StringIO(newline="")
    writer = csv.writer(table)
    writer.writerow(["device", "path", "result", "status", "exit", "message", "seconds",
                     "config", "firmware", "stall_s"])
    for rec in records:
        writer.writerow([rec["device"], rec["path"], rec["result"],
                         "" if rec["status"] is None else rec["status"], rec["exit"],
                         rec["message"], rec["seconds"], rec["config"],
                         firmware_text(rec["firmware"], short=True),
                         "" if rec["stall_s"] is None else rec["stall_s"]])
    for name, text in (("summary.json", summary.getvalue()), ("summary.csv", table.getvalue())):
        files.write_whole(os.path.join(folder, name), text)


# The live table's columns, from the richest to the leanest: the phase's
# width, the progress (a bar of so many cells, 0 for a percentage) and
# whether BYTES/S shows. The first form whose DEVICE column holds the names
# (or at least SHORTEST_NAME of them) is drawn.
TABLE_FORMS = [(18, BAR_CELLS, True), (18, BAR_CELLS, False), (18, BAR_CELLS // 2, False),
               (18, 0, False), (14, 0, False), (8, 0, False)]
SHORTEST_NAME = 32
PERCENT_WIDTH = 4
TIME_WIDTH = 7
RATE_WIDTH = 8
GAP = "  "
ELLIPSIS = ".."
# Results in colour, where the terminal has it: SGR green, red, yellow.
RESULT_COLOURS = {"ok": "32", "FAILED": "31", "stopped": "33"}


def shortened(text, width):
    """`text` in at most `width` characters, its middle given up first: a
    by-id name says what it is at its start and differs from the next near
    its end (the adapter's serial number), which keeps the larger part."""
    if len(text) <= width:
        return text
    if width <= len(ELLIPSIS):
        return text[:width]
    head = (width - len(ELLIPSIS)) // 3
    tail = width - len(ELLIPSIS) - head
    return text[:head] + ELLIPSIS + text[len(text) - tail:]


def row_result(r):
    """The live table's RESULT: good and failed differ in their words, not
    in colour alone."""
    if r.queued:
        return WAITING
    if not r.done:
        return ""
    if r.good:
        return "ok"
    if r.stopped:
        return "stopped"
    return "FAILED %s" % (r.status if r.status is not None else r.exit)


def row_phase(r):
    phase = PHASE_TEXT.get(r.phase, r.phase)
    if r.stage and r.phase in tkw_catalogue.STAGED_PHASES:
        phase = "%s %s" % (r.stage, phase.split()[0] if r.phase == LOOKING_PHASE else phase)
    return phase


def visible_rows(rows, room):
    """The rows that fit in `room` lines, and the line that says what was
    left out ("" when all fit): running rows before finished ones."""
    if len(rows) <= room:
        return rows, ""
    room = max(0, room - 1)
    # Those that run before those that wait for their place.
    running = [r for r in rows if not r.done and not r.queued] + [r for r in rows if r.queued]
    finished = [r for r in rows if r.done]
    shown_rows = (running + finished)[:room]
    hidden_waiting = len([r for r in running if r.queued and r not in shown_rows])
    hidden_running = len(running) - len([r for r in shown_rows if not r.done]) - hidden_waiting
    hidden = [r for r in finished if r not in shown_rows]
    good, failed, stopped = counts_of(hidden)
    parts = []
    if hidden:
        words = ["%d ok" % good] + (["%d FAILED" % failed] if failed else []) + \
            (["%d stopped" % stopped] if stopped else [])
        parts.append("%d more finished: %s" % (len(hidden), ", ".join(words)))
    if hidden_running:
        parts.append("%d more running" % hidden_running)
    if hidden_waiting:
        parts.append("%d more %s" % (hidden_waiting, WAITING))
    # Keep the table's order among those shown.
    order = {id(r): i for i, r in enumerate(rows)}
    return sorted(shown_rows, key=lambda r: order[id(r)]), "... " + "; ".join(parts)


def live_table(rows, now, counts=None, width=None, height=None, colour=False):
    """The live table's lines, each at most width-1 characters (the last
    column would wrap on some terminals) and, with `height`, at most
    height-1 of them, so that a redraw never scrolls."""
    names = [shown(r.name) for r in rows]
    results = [row_result(r) for r in rows]
    result_width = max([len("RESULT")] + [len(x) for x in results])
    name_width = max([len("DEVICE")] + [len(n) for n in names])
    room = None if width is None else width - 1

    def device_room(form):
        phase_width, cells, with_rate = form
        fixed = (len(GAP) + phase_width + len(GAP) + (cells or PERCENT_WIDTH) +
                 (len(GAP) + RATE_WIDTH if with_rate else 0) + len(GAP) + TIME_WIDTH +
                 len(GAP) + result_width)
        return name_width if room is None else min(name_width, room - fixed)

    # Whole names first, then the richest form with names long enough to
    # tell apart; else the leanest.
    form = next((f for f in TABLE_FORMS if device_room(f) >= name_width),
                next((f for f in TABLE_FORMS if device_room(f) >= SHORTEST_NAME),
                     TABLE_FORMS[-1]))
    device_width = device_room(form)
    device_width = max(device_width, len("DEVICE"))
    phase_width, cells, with_rate = form

    def line(device, phase, progress, rate, elapsed, result, plain_result):
        text = GAP.join([device.ljust(device_width), phase.ljust(phase_width),
                         progress.ljust(cells or PERCENT_WIDTH)] +
                        ([rate.rjust(RATE_WIDTH)] if with_rate else []) +
                        [elapsed.rjust(TIME_WIDTH), ""])
        if room is not None and len(text) + len(plain_result) > room:
            # Narrower than the leanest form: the result keeps its place.
            text = text[:max(0, room - len(plain_result))]
        return text + result

    header = line("DEVICE", "PHASE", "PROGRESS" if cells else "DONE", "BYTES/S", "TIME",
                  "RESULT", "RESULT")
    lines = [header.rstrip()]
    body_room = None
    if height is not None:
        body_room = max(1, height - 1 - len(lines) - (counts is not None))
    shown_rows, left_out = visible_rows(rows, body_room if body_room is not None else len(rows))
    for r in shown_rows:
        result = row_result(r)
        coloured = result
        if colour and result:
            code = RESULT_COLOURS.get(result.split()[0])
            if code:
                coloured = "\x1b[%sm%s\x1b[0m" % (code, result)
        if cells:
            progress = bar(r.sent, r.total, cells)
        else:
            progress = "%3d%%" % (min(100, r.sent * 100 // r.total) if r.total > 0 else 0)
        rate = "%.0f" % r.rate if r.phase == IMAGE_PHASE else ""
        lines.append(line(shortened(shown(r.name), device_width),
                          row_phase(r)[:phase_width], progress, rate,
                          "%.1fs" % r.elapsed(now), coloured, result).rstrip())
    if left_out:
        lines.append(left_out[:room] if room is not None else left_out)
    if counts is not None:
        text = counts_line(counts) + "  (Ctrl-C ends the bench)"
        lines.append(text[:room] if room is not None else text)
    return lines


def colour_wanted(stream):
    """Colour only on a terminal that has it, and never with NO_COLOR set."""
    if "NO_COLOR" in os.environ or not stream.isatty():
        return False
    return os.environ.get("TERM", "dumb") not in ("", "dumb")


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
    return "%s %s" % (shown(row.name), shown(what))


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
    """The devices whose adapter type is one of `matches`, from tkw's listing;
    (paths, what went wrong or "")."""
    wanted = {m.lower() for m in matches}

    def source():
        try:
            result = subprocess.run([tkw, "--list-ports=json"], capture_output=True,
                                    timeout=30)
            ports = listed_ports(os.fsdecode(result.stdout))
        except (OSError, subprocess.SubprocessError) as error:
            return [], "%s --list-ports=json: %s" % (shown(tkw), error)
        except (ValueError, KeyError, TypeError):
            return [], "%s --list-ports=json: %s" % (shown(tkw), last_line(result.stderr) or
                                                     "no listing")
        return [path for path, ids in ports if ids in wanted], ""

    return source


def last_line(data):
    lines = [l for l in data.decode("utf-8", "replace").splitlines() if l.strip()]
    return lines[-1].strip() if lines else ""


def command_source(command, stopped=lambda: False, timeout=SOURCE_SECONDS):
    """A device source of one's own: a command that prints one path a line;
    (paths, what went wrong or ""). It runs in a process group of its own,
    ended whole when it takes longer than `timeout` or when `stopped()`
    says the fleet is stopping: a hanging command neither holds up Ctrl-C
    nor leaves a child behind."""

    def source():
        try:
            proc = subprocess.Popen(command, shell=True, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    start_new_session=True)
        except OSError as error:
            return [], "--device-source: %s" % error
        deadline = time.monotonic() + timeout
        while True:
            try:
                stdout, stderr = proc.communicate(timeout=SOURCE_CHECK_SECONDS)
                break
            except subprocess.TimeoutExpired:
                if not stopped() and time.monotonic() < deadline:
                    continue
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass
            proc.communicate()
            if stopped():
                return [], ""
            return [], "--device-source command gave no answer in %g seconds" % timeout
        if proc.returncode != 0:
            said = last_line(stderr)
            return [], "--device-source command failed with exit code %d%s" % (
                proc.returncode, ": " + shown(said) if said else "")
        # Device paths are bytes to the kernel: kept as Python keeps file names.
        return [line.strip() for line in os.fsdecode(stdout).splitlines()
                if line.strip()], ""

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


def parent_death_signal():
    """For the child, between fork and exec: the kernel sends it SIGTERM when
    the fleet dies (even of kill -9), so that no flash outlives its record
    and each tkw still gives its port back and ends its events."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
    except OSError:
        return None
    parent = os.getpid()

    def preexec():
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        # The fleet may have died before the request took hold.
        if os.getppid() != parent:
            os._exit(SIGNAL_EXIT_BASE + signal.SIGTERM)

    return preexec


class Output:
    """The fleet's standard output, which may go away (a closed pipe, an SSH
    session that ended): from then on nothing more is written to it, and
    the fleet stops as after Ctrl-C."""

    def __init__(self, stream):
        self.stream = stream
        self.closed = False
        self.problem = ""  # why it could not be written, but for a reader gone

    def write(self, text):
        if self.closed:
            return
        try:
            try:
                self.stream.write(text)
            except UnicodeEncodeError:
                encoding = self.stream.encoding or "ascii"
                self.stream.write(text.encode(encoding, "backslashreplace").decode(encoding))
            self.stream.flush()
        except (OSError, ValueError) as error:
            self.closed = True
            if not isinstance(error, BrokenPipeError):
                self.problem = getattr(error, "strerror", None) or str(error)
            to_nowhere(self.stream)


def to_nowhere(stream):
    """What Python would still flush at its exit goes nowhere."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, stream.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


class Parser(argparse.ArgumentParser):
    """Its help and usage said as the fleet's other lines: a standard output
    that cannot take them (/dev/full) is one line, not a traceback."""

    def _print_message(self, message, file=None):
        file = file or sys.stderr
        try:
            super()._print_message(message, file)
            file.flush()
        except OSError as error:
            to_nowhere(file)
            if file is sys.stdout:
                said("tkw-fleet: standard output: %s" % (error.strerror or error))
                sys.exit(CLOSED_OUTPUT_EXIT)


# Room set aside in each device's events file before its tkw starts: many
# times a whole download's stream (about 22 KB), so that a disk that fills
# up meanwhile cannot cut it.
EVENTS_RESERVE = 256 * 1024
FALLOC_FL_KEEP_SIZE = 1
FALLOC_FL_PUNCH_HOLE = 2
try:
    LIBC = ctypes.CDLL(None, use_errno=True)
    LIBC.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_longlong, ctypes.c_longlong]
except (OSError, AttributeError):
    LIBC = None


def no_room(fd, size):
    """Sets `size` bytes of room aside in the file `fd`, its length
    unchanged; whether the disk has no room for them. A filesystem that
    cannot set room aside is taken as it is."""
    if LIBC is None or LIBC.fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0:
        return False
    return ctypes.get_errno() == errno.ENOSPC


class Run:
    """One tkw running, and where its events come from.

    tkw writes its events file itself, given to it as a descriptor with room
    set aside in it: were the fleet killed, the file still gets the rest of
    the stream, and the next run records the download from it. Where there
    is no room for that (the disk is full already) the events come on a pipe
    instead: the fleet keeps them, so that the record still says what the
    download did, and writes what it can of the file (a file that could not
    have held them either, were the fleet killed)."""

    def __init__(self, events_path, stderr_path):
        self.events_path = events_path
        self.stderr_path = stderr_path
        self.proc = None
        self.tkw_events = None  # the descriptor tkw writes its events to
        self.file = None  # the events file tkw writes, with room set aside
        self.pipe = None  # else the pipe's end the fleet reads
        self.copy = None  # and the events file the fleet writes
        self.offset = 0  # how far the fleet has read the file
        self.rest = b""  # a line read in part
        self.problem = ""  # why the events file is not whole

    def open_events(self):
        """The events' way to the fleet."""
        try:
            fd = os.open(self.events_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC,
                         0o666)
        except OSError as error:
            fd = None
            self.problem = error.strerror or str(error)
        if fd is not None and not no_room(fd, EVENTS_RESERVE):
            self.file = self.tkw_events = fd
            return
        self.copy = fd
        self.pipe, self.tkw_events = os.pipe()
        os.set_blocking(self.pipe, False)

    def started(self):
        """tkw has its end of the pipe; the fleet's copy of it goes."""
        if self.pipe is not None and self.tkw_events is not None:
            os.close(self.tkw_events)
            self.tkw_events = None

    def read(self):
        """What tkw has written since the last read."""
        if self.pipe is None:
            try:
                with open(self.events_path, "rb") as f:
                    f.seek(self.offset)
                    chunk = f.read()
            except OSError:
                return b""
            self.offset += len(chunk)
            return chunk
        parts = []
        while True:
            try:
                part = os.read(self.pipe, 65536)
            except (BlockingIOError, InterruptedError):
                break
            if not part:
                break
            parts.append(part)
        chunk = b"".join(parts)
        if chunk and self.copy is not None:
            try:
                view = memoryview(chunk)
                while view:
                    view = view[os.write(self.copy, view):]
            except OSError as error:
                self.problem = error.strerror or str(error)
                os.close(self.copy)
                self.copy = None
        return chunk

    def close(self):
        """tkw has ended: [(path, why)] of what could not be written."""
        self.started()
        for fd in (self.pipe, self.copy):
            if fd is not None:
                os.close(fd)
        if self.file is not None:
            # The room tkw did not use goes back to the disk.
            try:
                end = os.fstat(self.file).st_size
                if LIBC is not None:
                    LIBC.fallocate(self.file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, end,
                                   max(EVENTS_RESERVE - end, 0) + 4096)
                os.ftruncate(self.file, end)
            except OSError:
                pass
            os.close(self.file)
        self.pipe = self.copy = self.file = self.tkw_events = None
        problem, self.problem = self.problem, ""
        return [(self.events_path, problem)] if problem else []


class Fleet:
    def __init__(self, args, out, output, config_file=None, recorder=None):
        self.args = args
        self.out = out
        self.output = output
        self.config_file = config_file
        self.rows = []
        self.procs = {}  # row -> its Run
        # Rows waiting for a free place, in the order given, and how many
        # places there are.
        self.queue = collections.deque()
        self.jobs = getattr(args, "jobs", None) or default_jobs()
        self.folders = set()
        self.names = by_id_names()
        self.interactive = output.stream.isatty() and not args.plain
        self.colour = self.interactive and colour_wanted(output.stream)
        self.drawn = 0
        self.stopping = False
        self.preexec = parent_death_signal()
        self.recorder = recorder
        self.version = None
        # Rows stopped by the fleet: recorded once their message is final.
        self.unrecorded = []
        # The labels file as last read whole: one being written meanwhile
        # does not take the labels away.
        self.last_labels = {}
        # What could not be written in the output folder: said once, at the end.
        self.unwritten = []

    def base_of(self, row, device, folder):
        """What the record holds from the start of a download."""
        if self.version is None:
            self.version = record.tkw_version(self.args.tkw) or ""
        base = {"id": record.new_id(), "station": self.args.station, "device": shown(device),
                "label": record.label_for(device, self.labels()), "folder": folder,
                "trace": os.path.join(folder, "trace.txt") if self.args.trace else None,
                "tkw_version": self.version or None,
                "started_at": store.utc_text(row.started_utc)}
        base.update(record.adapter_identity(device))
        if base["device_id"] is not None:
            base["device_id"] = shown(base["device_id"])
        return base

    def labels(self):
        """--label and the labels file, read again at each device: an
        operator may scan the next unit's serial number in meanwhile."""
        labels = {}
        if self.args.labels:
            try:
                labels.update(record.read_labels(self.args.labels))
                self.last_labels = labels
            except (OSError, ValueError):
                labels.update(self.last_labels)
        labels.update(self.args.label_map)
        return labels

    def recorded(self, row):
        """The row has ended: its record, unless the fleet is stopping (the
        message of a stopped row is not final yet)."""
        if self.recorder is None:
            return
        if self.stopping:
            self.unrecorded.append(row)
            return
        folder = os.path.join(self.out, row.folder)
        if row.base is None:
            row.base = self.base_of(row, row.device, folder)
        # The events as the fleet read them, which a full disk cannot cut.
        events = row.events
        outcome = {"result": row.result(), "status": row.status, "exit_code": row.exit,
                   "message": row.text(), "seconds": row.elapsed(row.ended or time.monotonic()),
                   "config_outcome": row.config_text()}
        self.recorder.end(row.base, events, outcome)
        row.events = []

    def fail(self, row, reason, code=1):
        row.reason = reason
        row.finish(code, time.monotonic())
        self.plain("%s failed: %s" % (shown(row.name), shown(row.reason)))
        self.recorded(row)
        return row

    def add(self, device):
        """A device for the fleet: started now when there is a free place and
        nobody waits before it, else queued until a place frees up."""
        name = self.names.get(os.path.realpath(device), device)
        row = Row(device, name)
        row.folder = folder_name(device, self.folders)
        self.rows.append(row)
        if not self.queue and len(self.procs) < self.jobs:
            return self.start(row)
        row.queued = True
        self.queue.append(row)
        self.plain("%s %s" % (shown(row.name), WAITING))
        return row

    def fill(self):
        """The devices that waited, in the order given, as places free up."""
        while self.queue and len(self.procs) < self.jobs and not self.stopping:
            row = self.queue.popleft()
            row.queued = False
            self.start(row)

    def start(self, row):
        device = row.device
        folder = os.path.join(self.out, row.folder)
        row.started = time.monotonic()
        row.started_utc = record.now_utc()
        try:
            os.makedirs(folder, exist_ok=True)
            if self.config_file:
                shutil.copyfile(self.config_file, os.path.join(folder, CONFIG_NAME))
            stdout = open(os.path.join(folder, "output.txt"), "wb")
        except OSError as error:
            return self.fail(row, "output folder %s: %s" % (
                shown(folder), error.strerror or error))
        if not os.path.exists(device):
            stdout.close()
            return self.fail(row, "%s: no such device" % shown(device))
        events_path = os.path.join(folder, "events.jsonl")
        run = Run(events_path, os.path.join(folder, "stderr.txt"))
        try:
            run.open_events()
        except OSError as error:
            stdout.close()
            run.close()
            return self.fail(row, "the events of %s: %s" % (shown(device),
                                                            error.strerror or error))
        # An absolute path: tkw takes a value without a slash for one of its words.
        command = [self.args.tkw, "--port=" + os.path.abspath(device),
                   "--events=fd:%d" % run.tkw_events]
        if self.args.trace:
            command.append("--trace=" + os.path.join(folder, "trace.txt"))
        if self.args.firmware:
            command.append("--firmware=" + self.args.firmware)
        command += ["--"] + switches_for(self.args.switches)
        stderr_path = run.stderr_path
        env = dict(os.environ)
        # A download on a device keeps wall time, and one trace file for all
        # would mix them: --trace gives each its own.
        # The firmware goes as --firmware, with its path made absolute.
        for name in ("TKW_CLOCK", "TKW_TRACE", "TKW_EVENTS", "TKW_FIRMWARE"):
            env.pop(name, None)
        try:
            stderr = open(stderr_path, "wb")
        except OSError as error:
            stdout.close()
            run.close()
            return self.fail(row, "output folder %s: %s" % (shown(folder), error.strerror))
        if self.recorder is not None:
            # Before tkw starts: were the fleet killed, the next run still
            # makes this download's record from its folder.
            row.base = self.base_of(row, device, folder)
            self.recorder.begin(row.base)
        try:
            # A session of its own: no controlling terminal to draw on, and
            # the fleet's Ctrl-C reaches only the fleet, which stops each tkw.
            # Its working folder is the device's, which holds the orv.cfg it
            # gets and nothing else of the fleet's.
            proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stdout,
                                    stderr=stderr, env=env, cwd=folder,
                                    pass_fds=(run.tkw_events,),
                                    start_new_session=True, preexec_fn=self.preexec)
        except OSError as error:
            run.close()
            row.reason = "tkw cannot be started: %s" % error
            row.finish(LAUNCH_FAILED, time.monotonic())
            self.recorded(row)
            return row
        finally:
            stdout.close()
            stderr.close()
            run.started()
        if self.recorder is not None:
            # Its tkw now: while that runs, no other run takes it for dead.
            self.recorder.begin(row.base, proc.pid)
        run.proc = proc
        self.procs[row] = run
        return row

    def plain(self, text):
        if not self.interactive:
            self.output.write(text + "\n")

    def pump(self, timeout):
        time.sleep(timeout)
        for row in list(self.procs):
            self.read(row)
        self.reap()
        self.fill()

    def read(self, row):
        """Takes the whole lines its tkw has added to its events."""
        run = self.procs[row]
        chunk = run.read()
        if not chunk:
            return
        *lines, run.rest = (run.rest + chunk).split(b"\n")
        for line in lines:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if not isinstance(event, dict):
                continue
            row.take(event, time.monotonic())
            if event.get("event") != "progress" or not self.interactive:
                self.plain(event_line(row, event))

    def reap(self):
        for row, run in list(self.procs.items()):
            if run.proc.poll() is None:
                continue
            # What it wrote last belongs to the row.
            self.read(row)
            self.unwritten += run.close()
            try:
                with open(run.stderr_path, encoding="utf-8", errors="replace") as f:
                    stderr_text = f.read()
            except OSError:
                stderr_text = ""
            if not row.events_seen and not stderr_text.strip():
                full = folder_full(os.path.dirname(run.events_path))
                if full:
                    row.reason = full
            row.finish(run.proc.returncode, time.monotonic(), stderr_text)
            del self.procs[row]
            self.recorded(row)
            self.plain("%s %s: status %s exit %s %s" % (
                shown(row.name), row.result(), row.status, row.exit, shown(row.text())))

    def running(self):
        """Whether any device still runs or waits for its place."""
        return bool(self.procs or self.queue)

    def draw(self, counts=None):
        if not self.interactive:
            return
        size = shutil.get_terminal_size()
        lines = live_table(self.rows, time.monotonic(), counts, size.columns, size.lines,
                           self.colour)
        text = ""
        if self.drawn:
            text += "\x1b[%dA" % self.drawn
        for line in lines:
            text += "\r" + line + "\x1b[K\n"
        # Lines a longer table left below are cleared.
        text += "\x1b[J"
        self.output.write(text)
        self.drawn = len(lines)

    def stop_all(self):
        """Ctrl-C: every tkw is asked to end and given time to put its port back."""
        self.stopping = True
        # What waited for a place never starts: nothing touched its modem.
        for row in self.queue:
            row.queued = False
            row.not_started = True
            row.stopped = True
            row.phase = "done"
            row.reason = NOT_STARTED
        self.queue.clear()
        for row, run in self.procs.items():
            row.stopped = True
            try:
                run.proc.send_signal(signal.SIGTERM)
            except OSError:
                pass
        deadline = time.monotonic() + STOP_WAIT_SECONDS
        while self.procs and time.monotonic() < deadline:
            self.pump(0.05)
        for row, run in list(self.procs.items()):
            run.proc.kill()
            run.proc.wait()
            row.reason = row.reason or "stopped"
        self.reap()
        for row in self.rows:
            if row.stopped and not row.good and not row.not_started:
                row.reason = "stopped" + (": %s" % row.message if row.message else "")
        self.stopping = False
        for row in self.unrecorded:
            self.recorded(row)
        self.unrecorded = []


def folder_full(folder):
    """Why a tkw that wrote nothing at all could not: its folder is full."""
    try:
        stat = os.statvfs(folder)
    except OSError:
        return ""
    return "output folder %s is full" % shown(folder) if stat.f_bavail == 0 else ""


HELP_EPILOG = """\
The output folder must be new or empty: each run has its own, so that a
folder never holds one run's devices beside another's summary (without --out
a new time-stamped folder is made). Each device's folder holds output.txt,
events.jsonl, stderr.txt, the orv.cfg it was given and, with --trace,
trace.txt.

Exit codes: 0 when every device flashed, 1 when one did not, 2 for a usage
error, a --records that cannot be a target or a firmware package that tkw
refuses (each checked once, before any device; one line says why); 3 when a
record was lost for good (neither spooled nor delivered); after Ctrl-C or
another signal n during the downloads, 128+n (Ctrl-C: 130); 141 when the
standard output went away or cannot be written. Devices beyond --jobs wait
for a free place; those still waiting at a signal never start, read
"stopped" and leave no record. With --watch, Ctrl-C (or
SIGTERM) while no download runs is the bench's end: 0 or 1 as its modems
went. After a signal (SIGINT, SIGTERM, SIGHUP) or a closed output every tkw
is asked to end, the downloads cut short read "stopped" and the summary is
still written. Each tkw ends with the fleet, even when the fleet is killed.

Each device leaves a record, whatever ended its download (tkw-records asks
them questions): in a SQLite file by default, or in a PostgreSQL database
given by a postgresql:// URL. A record waits in a local spool while its
database is away; the next run, or tkw-records sync, delivers it. After the
downloads the last delivery has a few seconds, and a signal ends it at once:
what did not go waits in the spool.
"""


def parse_arguments(argv, programs=None):
    """The command line; `programs` is the folder whose tkw runs when no
    --tkw is given (the launcher's own: tkw lies beside it)."""
    switches = []
    if "--" in argv:
        at = argv.index("--")
        argv, switches = argv[:at], argv[at + 1:]
    parser = Parser(
        prog="tkw-fleet", usage="tkw-fleet [options] DEVICE... [-- SWITCHES]",
        description="Flashes many modems at once: one tkw per device, the same switches "
                    "(default /q; /p is always added).",
        epilog=HELP_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("devices", nargs="*", metavar="DEVICE")
    parser.add_argument("--out", help="output folder, new or empty (default: a new "
                                      "time-stamped folder)")
    parser.add_argument("--config", metavar="FILE",
                        help="the orv.cfg every device gets (default: orv.cfg in the "
                             "current folder, if there is one)")
    parser.add_argument("--trace", action="store_true", help="write each device's line trace")
    parser.add_argument("--firmware", metavar="PKG",
                        default=os.environ.get("TKW_FIRMWARE") or None,
                        help="the firmware package every tkw flashes instead of the one it "
                             "carries (default: TKW_FIRMWARE, if set)")
    parser.add_argument("--match", action="append", default=[], metavar="VID:PID",
                        help="every USB serial port of this adapter type (as --list-ports)")
    parser.add_argument("--watch", action="store_true",
                        help="flash each matching device as it appears, until Ctrl-C")
    parser.add_argument("--device-source", metavar="COMMAND",
                        help="with --watch: a command that prints the device paths, one a line")
    parser.add_argument("--poll", type=float, default=1.0, metavar="SECONDS",
                        help="with --watch: how often devices are looked for (more than 0)")
    parser.add_argument("--jobs", type=int, default=None, metavar="N",
                        help="at most N downloads at once, the others waiting for a free "
                             "place (default: what this machine carries, from its "
                             "processors; %d here)" % default_jobs())
    parser.add_argument("--plain", action="store_true",
                        help="plain lines even on a terminal")
    parser.add_argument("--tkw", default=None, help="the tkw program to run")
    parser.add_argument("--records", metavar="PATH|URL",
                        help="where each device's record goes: a SQLite file or a "
                             "postgresql:// URL (default: $TKW_RECORDS, else "
                             "records.sqlite in tkw's data folder)")
    parser.add_argument("--station", default=None, metavar="NAME",
                        help="this station's name in the records (default: the host name)")
    parser.add_argument("--label", action="append", default=[], metavar="DEVICE=TEXT",
                        help="the operator's label for a device's record, such as the "
                             "unit's serial number (repeatable)")
    parser.add_argument("--labels", metavar="FILE",
                        help="a file of DEVICE=TEXT lines, read again as each device starts")
    args = parser.parse_args(argv)
    args.switches = switches
    args.label_map = {}
    for given in args.label:
        device, equals, text = given.partition("=")
        if not equals or not device:
            parser.error("--label %s is not DEVICE=TEXT" % shown(given))
        args.label_map[device] = text
    if args.labels is not None:
        try:
            record.read_labels(args.labels)
            with open(args.labels, "rb") as f:
                data = f.read()
            cut = bool(data) and not data.endswith(b"\n")
        except OSError as error:
            parser.error("--labels %s: %s" % (shown(args.labels), error.strerror or error))
        except ValueError as error:
            parser.error("--labels %s" % error)
        if cut:
            # Said now: a label on that line reaches no record until it ends.
            said("tkw-fleet: --labels %s: its last line has no newline yet and is not taken"
                 % shown(args.labels))
        args.labels = os.path.abspath(args.labels)
    if args.station is None:
        args.station = socket.gethostname()
    elif not args.station.strip():
        parser.error("--station: give a name")
    args.records = store.chosen_target(args.records)
    for m in args.match:
        if not re.fullmatch(r"[0-9a-fA-F]{4}:[0-9a-fA-F]{4}", m):
            parser.error("--match %s is not VID:PID in hexadecimal (such as 0403:6001)" % m)
    if args.watch and not (args.match or args.device_source):
        parser.error("--watch needs --match or --device-source")
    if not args.watch and not args.devices and not args.match:
        parser.error("no devices: give paths, --match VID:PID or --watch")
    if args.jobs is not None and args.jobs < 1:
        parser.error("--jobs %d: give 1 or more downloads at once" % args.jobs)
    if args.jobs is None:
        args.jobs = default_jobs()
    if not (args.poll > 0 and args.poll != float("inf")):
        parser.error("--poll %s: give a number of seconds more than 0" % args.poll)
    if args.config is not None:
        if not os.path.isfile(args.config):
            parser.error("--config %s: no such file" % shown(args.config))
        args.config = os.path.abspath(args.config)
    elif os.path.isfile(CONFIG_NAME):
        args.config = os.path.abspath(CONFIG_NAME)
    if args.firmware is not None:
        if not args.firmware:
            parser.error("--firmware needs a package folder")
        # Each tkw runs in its device's folder.
        args.firmware = os.path.abspath(args.firmware)
    if args.tkw is None:
        beside = os.path.join(programs or os.path.dirname(os.path.abspath(sys.argv[0])), "tkw")
        args.tkw = beside if os.access(beside, os.X_OK) else (shutil.which("tkw") or "tkw")
    elif os.sep in args.tkw:
        # Each tkw runs in its device's folder.
        args.tkw = os.path.abspath(args.tkw)
    return args


def output_folder(given):
    """The run's own folder: `given` when it is new or empty, else None and
    why not. Without one, a new time-stamped folder."""
    if given:
        try:
            if os.listdir(given):
                return None, ("%s is not empty: give each run a new or empty folder"
                              % shown(given))
        except FileNotFoundError:
            pass
        except OSError as error:
            return None, "%s: %s" % (shown(given), error.strerror)
        candidates = [given]
    else:
        base = datetime.datetime.now().strftime("tkw-fleet-%Y%m%d-%H%M%S")
        candidates = [base] + ["%s-%d" % (base, n) for n in range(2, 100)]
    for folder in candidates:
        try:
            os.makedirs(folder, exist_ok=bool(given))
            return folder, ""
        except FileExistsError:
            continue
        except OSError as error:
            return None, "%s: %s" % (shown(folder), error.strerror)
    return None, "%s: no new folder could be made" % candidates[0]


def firmware_problem(tkw, package):
    """Why `tkw` would refuse the firmware package, in its own words; "" when
    it takes it. Asked once, before any device is touched, so that a broken
    package is one line and not a failed row per device."""
    try:
        result = subprocess.run([tkw, "--firmware=" + package, "--version"],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        return "%s cannot check the firmware package: %s" % (shown(tkw), error)
    if result.returncode == 0:
        return ""
    # Its reason comes on stderr for a package it cannot read, and as the
    # program's own ERROR line on stdout (a "Program terminated" may follow
    # it) for one whose CRC does not match.
    said = last_line(result.stderr)
    if not said:
        lines = [l.strip() for l in result.stdout.decode("utf-8", "replace").splitlines()
                 if l.strip()]
        said = ([l for l in lines if PROGRAM_ERROR.match(l)] or lines or [""])[-1]
    return shown(said) if said else "%s --firmware ended with exit code %d" % (
        shown(tkw), result.returncode)


def main(argv=None, programs=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv, programs)
    try:
        # A target that can never take a record is said now, not after the
        # downloads, nor at every later run that finds it spooled.
        store.check_target(args.records)
    except store.RecordsError as error:
        said("tkw-fleet: %s" % shown(str(error)))
        return USAGE_EXIT
    if args.firmware:
        problem = firmware_problem(args.tkw, args.firmware)
        if problem:
            said("tkw-fleet: %s" % problem)
            return USAGE_EXIT
    out, problem = output_folder(args.out)
    if out is None:
        said("tkw-fleet: %s" % problem)
        return USAGE_EXIT
    output = Output(sys.stdout)
    # Started before the first device: it also delivers what earlier runs
    # left in the spool.
    recorder = writer.Recorder(args.records)
    fleet = Fleet(args, os.path.abspath(out), output, args.config, recorder)
    interrupted = []
    # Set once the downloads are over: a signal then ends the last delivery.
    closing = threading.Event()
    stop = threading.Event()

    def on_interrupt(signum, frame):
        interrupted.append(signum)
        if closing.is_set():
            stop.set()

    # A closed SSH session (SIGHUP) or a reader that went away (SIGPIPE, or
    # a write that fails) stops the fleet as Ctrl-C does.
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(signum, on_interrupt)

    source = None
    if args.device_source:
        source = command_source(args.device_source,
                                lambda: bool(interrupted) or output.closed)
    elif args.match:
        source = listing_source(args.tkw, args.match)

    devices = list(args.devices)
    if args.match and not args.watch:
        found, problem = source()
        if problem:
            said("tkw-fleet: %s" % problem)
        devices += [d for d in found if d not in devices]
        if not devices:
            said("tkw-fleet: no serial port matches %s" % ", ".join(args.match))
    seen = set()
    for device in devices:
        if device in seen:
            continue
        seen.add(device)
        fleet.add(device)

    present = set()
    next_poll = 0.0
    last_draw = 0.0
    last_counts = None
    source_problem = ""
    while not interrupted and not output.closed:
        now = time.monotonic()
        if args.watch and now >= next_poll:
            next_poll = now + args.poll
            found, problem = source()
            if problem != source_problem:
                # Said once when it starts failing, not at every poll.
                if problem:
                    said("tkw-fleet: %s" % problem)
                source_problem = problem
            current = set(found)
            # A device flashed once is flashed again only after it has gone
            # and come back (the next modem on the same adapter).
            for device in sorted(current - present):
                if not any(r.device == device and not r.done for r in fleet.rows):
                    fleet.add(device)
            if not problem:
                present = current
        elif not args.watch and not fleet.running():
            break
        fleet.pump(0.05)
        if time.monotonic() - last_draw >= REDRAW_SECONDS:
            last_draw = time.monotonic()
            counts = None
            if args.watch:
                counts = counts_of(fleet.rows)
                if counts != last_counts:
                    fleet.plain(counts_line(counts))
                    last_counts = counts
            fleet.draw(counts)
    if interrupted or output.closed:
        fleet.stop_all()
    if args.watch:
        # The count as the bench ends, as the summary has it: a modem that
        # finished just before Ctrl-C counts, though no redraw came between.
        counts = counts_of(fleet.rows)
        if counts != last_counts:
            fleet.plain(counts_line(counts))
    fleet.draw()
    now = time.monotonic()
    rows = fleet.rows
    code = fleet_exit_code(rows)
    bench_ended = (args.watch and interrupted and interrupted[0] in (signal.SIGINT, signal.SIGTERM)
                   and not any(r.stopped for r in rows))
    if interrupted and not bench_ended:
        code = SIGNAL_EXIT_BASE + interrupted[0]
    elif output.closed:
        code = CLOSED_OUTPUT_EXIT
    if fleet.unwritten:
        # Said once for the run: the records hold what the files lack.
        said("tkw-fleet: not written whole in %s: %s" % (shown(out), "; ".join(
            "%s (%s)" % (shown(os.path.relpath(path, out)), why) for path, why in fleet.unwritten)))
    summary_problem = summary_written(rows, out, now, args.config, code)
    if summary_problem:
        code = code or 1
    output.write("\n" + summary_table(rows, now, args.config))
    output.write("output in %s\n" % shown(out))
    output.write("records in %s\n" % shown(store.shown_target(args.records)))
    if output.problem:
        said("tkw-fleet: standard output: %s" % output.problem)
    # The downloads are over: the last records are delivered now, within a
    # bound and at once on a signal, or said where they wait.
    closing.set()
    for line in recorder.close(stop=stop):
        said("tkw-fleet: %s" % shown(line))
    if recorder.lost and code in (0, 1):
        code = RECORD_LOST_EXIT
        if not summary_problem:
            summary_written(rows, out, now, args.config, code)
    return code


def said(line):
    """One line on standard error, which may be gone too."""
    try:
        print(line, file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


def summary_written(rows, out, now, config_file, code):
    """Writes the summary files; "" or the one line that said why not."""
    try:
        write_summary(rows, out, now, config_file, code)
        return ""
    except OSError as error:
        line = "tkw-fleet: the summary cannot be written in %s: %s" % (
            shown(out), error.strerror or error)
        said(line)
        return line

if __name__ == "__main__":
    sys.exit(main())
