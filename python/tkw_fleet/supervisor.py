"""The tkw processes of a fleet: each started in a session of its own with a
parent-death signal, its events followed, stopped on request, reaped, and
recorded; devices beyond the machine's capacity wait for a free place.

The supervisor knows nothing of a terminal: each change of a run goes to
its follower (the terminal's table, or any other face over the same runs).
What a face may use without the command line:

    supervisor = Supervisor(out, tkw, switches=["/q"], recorder=..., follower=...)
    row = supervisor.add(device, name=None, switches=None, label=None)
    supervisor.pump(timeout)     # reads events, reaps, starts those that waited
    supervisor.stop(row)         # one download; supervisor.stop_all() for all
    supervisor.rows              # every device given, in order (Row)

The follower is a function follower(row, change, event) or an object with
such a method `changed`; `change` is QUEUED, STARTED, EVENT (with the event
read) or ENDED, and `event` None but for EVENT. It is called from pump(),
add(), stop() and stop_all(), never from another thread.
"""

import collections
import ctypes
import errno
import os
import re
import shutil
import signal
import subprocess
import time

import tkw_events
from tkw_events import shown
from tkw_records import record, store

QUEUED, STARTED, EVENT, ENDED = "queued", "started", "event", "ended"

# What a tkw that cannot be started at all ends with in its row.
LAUNCH_FAILED = 127
# How long each tkw has after a stop to give its port back.
STOP_WAIT_SECONDS = 10.0
SIGNAL_EXIT_BASE = 128
# The configuration file tkw reads from its working folder.
CONFIG_NAME = "orv.cfg"
PR_SET_PDEATHSIG = 1
# A device beyond the machine's capacity waits, saying so, until a place frees up.
WAITING = "waiting for a free place"
NOT_STARTED = "not started: the fleet was stopped while it waited for a free place"
# A network serial port: no path to look for, the port's own name for tkw.
NETWORK_PORT = re.compile(r"rfc2217://", re.IGNORECASE)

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
    """One device's download: what its events tell (`run`, a tkw_events.Run)
    and what only its supervisor knows (its process's end, a stop, a place
    waited for)."""

    def __init__(self, device, name=None):
        self.device = device
        self.name = name or device
        self.run = tkw_events.Run()
        self.started = None  # the supervisor's clock when the process started
        self.ended = None
        self.reason = ""  # why it never ran, or what tkw said on stderr
        self.folder = ""
        self.switches = None  # its own switches, else the fleet's
        self.label = None  # its own label, else the labels'
        self.stopped = False  # still running when it was stopped
        self.launched = False  # its tkw was started
        self.signal = None  # the signal its process died of, without an end event
        self.exit_code = None  # the process's, without an end event
        self.started_utc = None
        self.base = None  # what its record holds from the start
        self.events = []  # every event read: its record is made from them
        self.queued = False  # waiting for a free place
        self.not_started = False  # never started: stopped while it waited

    # What the events tell.
    phase = property(lambda self: "done" if self.done else self.run.phase)
    stage = property(lambda self: self.run.stage)
    sent = property(lambda self: self.run.sent)
    total = property(lambda self: self.run.total)
    rate = property(lambda self: self.run.rate)
    status = property(lambda self: self.run.status)
    message = property(lambda self: self.run.message)
    firmware = property(lambda self: self.run.firmware)
    config = property(lambda self: self.run.config_end)
    stall = property(lambda self: self.run.stall)

    @property
    def exit(self):
        return self.run.exit if self.run.ended else self.exit_code

    @property
    def events_seen(self):
        return self.run.count > 0

    def take(self, event, now):
        """Updates the row from one event; `now` is the supervisor's clock."""
        self.events.append(event)
        self.run.take(event, now)

    @property
    def done(self):
        return self.exit is not None or self.not_started

    @property
    def good(self):
        return self.result() == tkw_events.OK

    def finish(self, returncode, now, stderr_text=""):
        """The process has ended: what its exit code and stderr add."""
        self.ended = now
        if not self.run.ended:
            # No end event: refused before it ran, killed, or it crashed.
            self.exit_code = returncode if returncode >= 0 else SIGNAL_EXIT_BASE - returncode
            if returncode < 0:
                self.signal = -returncode
            lines = [l for l in stderr_text.splitlines() if l.strip()]
            known = self.reason or self.run.reason()
            if lines and not known:
                self.reason = lines[-1].strip()
            elif returncode < 0 and not known:
                self.reason = "tkw ended by signal %d" % -returncode
            elif not known:
                # Something that is no tkw, or a tkw that could not write.
                self.reason = "tkw ended with exit code %d and %s" % (
                    self.exit_code, "no end event" if self.events_seen else "no events")

    def result(self):
        """ok, failed or stopped, by the one rule (tkw_events.result_of)."""
        if self.run.ended:
            return self.run.result(self.stopped)
        return tkw_events.result_of(self.exit_code, None, self.signal,
                                    self.stopped or self.not_started)

    def config_text(self):
        """The configuration's outcome: "configured 4/4", "no reply to 4 of 4"."""
        return self.run.config_text()

    def text(self):
        return self.reason or self.run.text()

    def elapsed(self, now):
        if self.started is None:
            return 0.0
        return (self.ended or now) - self.started


def counts_of(rows):
    """(good, failed, stopped) of the rows that have ended."""
    done = [r for r in rows if r.done]
    results = [r.result() for r in done]
    good = results.count(tkw_events.OK)
    stopped = results.count(tkw_events.STOPPED)
    return good, len(done) - good - stopped, stopped


def fleet_exit_code(rows):
    return 0 if rows and all(r.good for r in rows) else 1


# ------------------------------------------------------------ the run


def switches_for(given):
    switches = list(given) if given else ["/q"]
    if not any(s.lower() == "/p" for s in switches):
        switches.append("/p")
    return switches


def folder_name(device, taken):
    """A new folder name for a download of `device` among the names `taken`
    (a FolderNames) has given."""
    # No dots: a device named ".." must not lead out of the output folder;
    # rfc2217://host:port becomes rfc2217_host_port.
    return taken.take(re.sub(r"[^A-Za-z0-9_-]+", "_", device.strip("/")) or "device")


class FolderNames:
    """The folder names given in one output folder: a device's first
    download is NAME, its next ones NAME-2, NAME-3 and so on. Kept as a
    count per NAME: a station that runs for weeks gives millions of names,
    and keeps a few bytes a device, not a name a download."""

    def __init__(self):
        self.counts = {}

    def given(self, name):
        if name in self.counts:
            return True
        base, _, number = name.rpartition("-")
        return bool(base) and number.isdigit() and not number.startswith("0") and \
            2 <= int(number) <= self.counts.get(base, 0)

    def take(self, base):
        while True:
            n = self.counts.get(base, 0) + 1
            name = base if n == 1 else "%s-%d" % (base, n)
            # Another device's own NAME may look like this one's NAME-k.
            taken = self.given(name)
            self.counts[base] = n
            if not taken:
                return name


def is_network_port(device):
    """A serial port on the network (rfc2217://HOST:PORT): no file to look
    for, and tkw takes its name as it is."""
    return bool(NETWORK_PORT.match(device))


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


class Events:
    """One tkw's events, and where they come from.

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
        self.reader = None  # the fleet's own descriptor of that file
        self.lines = tkw_events.Lines()  # the whole lines of what was read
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
        """The events of the whole lines tkw has added since the last read."""
        return self.lines.feed(self._chunk())

    def _chunk(self):
        if self.pipe is None:
            # Opened once: a fleet looks at every file many times a second,
            # and most of the times nothing was added.
            try:
                if self.reader is None:
                    self.reader = os.open(self.events_path, os.O_RDONLY | os.O_CLOEXEC)
                size = os.fstat(self.reader).st_size
                if size <= self.offset:
                    return b""
                chunk = os.pread(self.reader, size - self.offset, self.offset)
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
        """tkw has ended: [(path, why)] of what could not be written or read
        whole."""
        self.started()
        for fd in (self.pipe, self.copy, self.reader):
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
        self.pipe = self.copy = self.file = self.tkw_events = self.reader = None
        problem, self.problem = self.problem, ""
        if not problem:
            problem = tkw_events.cut_line_text(self.lines.cut)
        return [(self.events_path, problem)] if problem else []


def folder_full(folder):
    """Why a tkw that wrote nothing at all could not: its folder is full."""
    try:
        stat = os.statvfs(folder)
    except OSError:
        return ""
    return "output folder %s is full" % shown(folder) if stat.f_bavail == 0 else ""


class Supervisor:
    """The tkw processes of one output folder `out`: one per device given,
    at most `jobs` at once, each recorded by `recorder` (a
    tkw_records.writer.Recorder, or None) and followed by `follower`."""

    def __init__(self, out, tkw, switches=(), trace=False, firmware=None, station=None,
                 labels_file=None, labels=None, config_file=None, recorder=None, jobs=None,
                 follower=None):
        self.out = out
        self.tkw = tkw
        self.switches = list(switches)
        self.trace = trace
        self.firmware = firmware
        self.station = station
        self.labels_file = labels_file
        self.label_map = dict(labels or {})
        self.config_file = config_file
        self.recorder = recorder
        self.jobs = jobs or default_jobs()
        self.follower = getattr(follower, "changed", follower)
        self.rows = []
        self.procs = {}  # row -> its Events
        # Rows waiting for a free place, in the order given.
        self.queue = collections.deque()
        self.folders = FolderNames()
        self.stopping = False
        self.preexec = parent_death_signal()
        self.version = None
        # The labels file as last read whole: one being written meanwhile
        # does not take the labels away.
        self.last_labels = {}
        # What could not be written in the output folder: said once, at the end.
        self.unwritten = []

    def changed(self, row, change, event=None):
        if self.follower is not None:
            self.follower(row, change, event)

    def base_of(self, row, device, folder):
        """What the record holds from the start of a download."""
        if self.version is None:
            self.version = record.tkw_version(self.tkw) or ""
        label = row.label if row.label is not None else record.label_for(device, self.labels())
        base = {"id": record.new_id(), "station": self.station, "device": shown(device),
                "label": label, "folder": folder,
                "trace": os.path.join(folder, "trace.txt") if self.trace else None,
                "tkw_version": self.version or None,
                "started_at": store.utc_text(row.started_utc)}
        base.update(record.adapter_identity(device))
        if base["device_id"] is not None:
            base["device_id"] = shown(base["device_id"])
        return base

    def labels(self):
        """The labels given and the labels file, read again at each device:
        an operator may scan the next unit's serial number in meanwhile."""
        labels = {}
        if self.labels_file:
            try:
                labels.update(record.read_labels(self.labels_file))
                self.last_labels = labels
            except (OSError, ValueError):
                labels.update(self.last_labels)
        labels.update(self.label_map)
        return labels

    def recorded(self, row):
        """The row has ended: its record."""
        if self.recorder is None:
            return
        folder = os.path.join(self.out, row.folder)
        if row.base is None:
            row.base = self.base_of(row, row.device, folder)
        # The events as the fleet read them, which a full disk cannot cut.
        outcome = {"result": row.result(), "status": row.status, "exit_code": row.exit,
                   "message": row.text(), "seconds": row.elapsed(row.ended or time.monotonic()),
                   "config_outcome": row.config_text()}
        self.recorder.end(row.base, row.events, outcome)
        row.events = []

    def fail(self, row, reason, code=1):
        row.reason = reason
        self.ended(row, code)
        return row

    def ended(self, row, returncode, stderr_text=""):
        row.finish(returncode, time.monotonic(), stderr_text)
        if row.stopped and not row.good and not row.not_started:
            row.reason = "stopped" + (": %s" % row.message if row.message else "")
        self.recorded(row)
        self.changed(row, ENDED)

    def add(self, device, name=None, switches=None, label=None):
        """A device for the fleet: started now when there is a free place and
        nobody waits before it, else queued until a place frees up. `name`
        is what the table shows (default: the device),
        `switches` its own in place of the fleet's, `label` its record's in
        place of the labels'."""
        row = Row(device, name)
        row.switches = list(switches) if switches is not None else None
        row.label = label
        row.folder = folder_name(device, self.folders)
        self.rows.append(row)
        if not self.queue and len(self.procs) < self.jobs:
            return self.start(row)
        row.queued = True
        self.queue.append(row)
        self.changed(row, QUEUED)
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
        network = is_network_port(device)
        if not network and not os.path.exists(device):
            stdout.close()
            return self.fail(row, "%s: no such device" % shown(device))
        events_path = os.path.join(folder, "events.jsonl")
        run = Events(events_path, os.path.join(folder, "stderr.txt"))
        try:
            run.open_events()
        except OSError as error:
            stdout.close()
            run.close()
            return self.fail(row, "the events of %s: %s" % (shown(device),
                                                            error.strerror or error))
        # An absolute path: tkw takes a value without a slash for one of its
        # words. A network port is a name, not a path.
        port = device if network else os.path.abspath(device)
        command = [self.tkw, "--port=" + port, "--events=fd:%d" % run.tkw_events]
        if self.trace:
            command.append("--trace=" + os.path.join(folder, "trace.txt"))
        if self.firmware:
            command.append("--firmware=" + self.firmware)
        command += ["--"] + switches_for(row.switches if row.switches is not None
                                         else self.switches)
        env = dict(os.environ)
        # A download on a device keeps wall time, and one trace file for all
        # would mix them: --trace gives each its own.
        # The firmware goes as --firmware, with its path made absolute.
        for name in ("TKW_CLOCK", "TKW_TRACE", "TKW_EVENTS", "TKW_FIRMWARE"):
            env.pop(name, None)
        try:
            stderr = open(run.stderr_path, "wb")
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
            self.ended(row, LAUNCH_FAILED)
            return row
        finally:
            stdout.close()
            stderr.close()
            run.started()
        if self.recorder is not None:
            # Its tkw now: while that runs, no other run takes it for dead.
            self.recorder.begin(row.base, proc.pid)
        run.proc = proc
        row.launched = True
        self.procs[row] = run
        self.changed(row, STARTED)
        return row

    def pump(self, timeout):
        """Waits `timeout` seconds, then takes what every tkw has written,
        reaps those that ended and starts those that waited."""
        time.sleep(timeout)
        for row in list(self.procs):
            self.read(row)
        self.reap()
        self.fill()

    def read(self, row):
        """Takes the whole lines its tkw has added to its events."""
        for event in self.procs[row].read():
            row.take(event, time.monotonic())
            self.changed(row, EVENT, event)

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
            del self.procs[row]
            self.ended(row, run.proc.returncode, stderr_text)

    def running(self):
        """Whether any device still runs or waits for its place."""
        return bool(self.procs or self.queue)

    def stop(self, row):
        """One download is asked to end (its tkw gives its port back and ends
        its events); one that waits for its place never starts."""
        if row in self.queue:
            self.queue.remove(row)
            self.not_started(row)
            return
        run = self.procs.get(row)
        if run is None:
            return
        row.stopped = True
        try:
            run.proc.send_signal(signal.SIGTERM)
        except OSError:
            pass

    def not_started(self, row):
        row.queued = False
        row.not_started = True
        row.stopped = True
        row.reason = NOT_STARTED
        self.changed(row, ENDED)

    def stop_all(self, wait=STOP_WAIT_SECONDS):
        """Every tkw is asked to end and given `wait` seconds to put its port
        back; what waited for a place never starts (nothing touched its
        modem, and it leaves no record)."""
        self.stopping = True
        while self.queue:
            self.not_started(self.queue.popleft())
        for row in list(self.procs):
            self.stop(row)
        deadline = time.monotonic() + wait
        while self.procs and time.monotonic() < deadline:
            self.pump(0.05)
        for row, run in list(self.procs.items()):
            run.proc.kill()
            run.proc.wait()
            row.reason = row.reason or "stopped"
        self.reap()
        self.stopping = False
