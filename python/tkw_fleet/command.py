"""tkw-fleet's command line: its options, the checks made once before any
device is touched, and the loop that feeds a supervisor its devices and
draws its terminal until the downloads are over or a signal stops them.
"""

import argparse
import datetime
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

from tkw_events import shown
from tkw_records import record, store, writer

from . import devices, summary, terminal
from .supervisor import CONFIG_NAME, SIGNAL_EXIT_BASE, Supervisor, counts_of, default_jobs, \
    fleet_exit_code

# A standard output that went away (a closed pipe or terminal) ends the
# fleet as SIGPIPE would.
CLOSED_OUTPUT_EXIT = SIGNAL_EXIT_BASE + signal.SIGPIPE
USAGE_EXIT = 2
# A record lost for good (neither spooled nor delivered) outweighs the
# downloads' 0 or 1: nothing else will ever tell of that download.
RECORD_LOST_EXIT = 3
# The program's own line for a failure: "ERROR(30) Modem code is corrupted".
PROGRAM_ERROR = re.compile(r"ERROR\(\d+\)")
# How often the loop looks at its downloads.
PUMP_SECONDS = 0.05


class Parser(argparse.ArgumentParser):
    """Its help and usage said as the fleet's other lines: a standard output
    that cannot take them (/dev/full) is one line, not a traceback."""

    def _print_message(self, message, file=None):
        file = file or sys.stderr
        try:
            super()._print_message(message, file)
            file.flush()
        except OSError as error:
            terminal.to_nowhere(file)
            if file is sys.stdout:
                said("tkw-fleet: standard output: %s" % (error.strerror or error))
                sys.exit(CLOSED_OUTPUT_EXIT)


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
    said = devices.last_line(result.stderr)
    if not said:
        lines = [l.strip() for l in result.stdout.decode("utf-8", "replace").splitlines()
                 if l.strip()]
        said = ([l for l in lines if PROGRAM_ERROR.match(l)] or lines or [""])[-1]
    return shown(said) if said else "%s --firmware ended with exit code %d" % (
        shown(tkw), result.returncode)


def main(argv=None, programs=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv, programs)
    problem = refused(args)
    if problem:
        said("tkw-fleet: %s" % problem)
        return USAGE_EXIT
    out, problem = output_folder(args.out)
    if out is None:
        said("tkw-fleet: %s" % problem)
        return USAGE_EXIT
    output = terminal.Output(sys.stdout)
    interactive = output.stream.isatty() and not args.plain
    face = terminal.Terminal(output, interactive,
                             interactive and terminal.colour_wanted(output.stream))
    # Started before the first device: it also delivers what earlier runs
    # left in the spool.
    recorder = writer.Recorder(args.records)
    fleet = Supervisor(os.path.abspath(out), args.tkw, args.switches, trace=args.trace,
                       firmware=args.firmware, station=args.station, labels_file=args.labels,
                       labels=args.label_map, config_file=args.config, recorder=recorder,
                       jobs=args.jobs, follower=face)
    signals = Signals()
    code = run(args, fleet, face, output, signals)
    return ended(args, fleet, output, out, recorder, signals, code)


class Signals:
    """The signals that stop the fleet: a closed SSH session (SIGHUP) or a
    reader that went away (SIGPIPE, or a write that fails) stops it as
    Ctrl-C does. Once the downloads are over, a signal ends the last
    delivery of records at once."""

    def __init__(self):
        self.caught = []
        self.closing = threading.Event()
        self.stop = threading.Event()
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
            signal.signal(signum, self.caught_one)

    def caught_one(self, signum, frame):
        self.caught.append(signum)
        if self.closing.is_set():
            self.stop.set()


def source_of(args, stopped):
    """Where --match or --device-source devices come from, or None."""
    if args.device_source:
        return devices.command_source(args.device_source, stopped)
    if args.match:
        return devices.listing_source(args.tkw, args.match)
    return None


def run(args, fleet, face, output, signals):
    """The devices given to the supervisor, and followed until they are
    done (with --watch, until a signal); the fleet's exit code so far."""
    stopped = lambda: bool(signals.caught) or output.closed  # noqa: E731
    source = source_of(args, stopped)
    names = devices.by_id_names()

    def add(device):
        fleet.add(device, name=names.get(os.path.realpath(device), device))

    given = list(args.devices)
    if args.match and not args.watch:
        found, problem = source()
        if problem:
            said("tkw-fleet: %s" % problem)
        given += [d for d in found if d not in given]
        if not given:
            said("tkw-fleet: no serial port matches %s" % ", ".join(args.match))
    for device in dict.fromkeys(given):
        add(device)

    present = set()
    next_poll = last_draw = 0.0
    last_counts = None
    source_problem = ""
    while not stopped():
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
                    add(device)
            if not problem:
                present = current
        elif not args.watch and not fleet.running():
            break
        fleet.pump(PUMP_SECONDS)
        if time.monotonic() - last_draw >= terminal.REDRAW_SECONDS:
            last_draw = time.monotonic()
            counts = None
            if args.watch:
                counts = counts_of(fleet.rows)
                if counts != last_counts:
                    face.plain(terminal.counts_line(counts))
                    last_counts = counts
            face.draw(fleet.rows, counts)
    if stopped():
        fleet.stop_all()
    if args.watch:
        # The count as the bench ends, as the summary has it: a modem that
        # finished just before Ctrl-C counts, though no redraw came between.
        counts = counts_of(fleet.rows)
        if counts != last_counts:
            face.plain(terminal.counts_line(counts))
    face.draw(fleet.rows)
    code = fleet_exit_code(fleet.rows)
    caught = signals.caught
    bench_ended = (args.watch and caught and caught[0] in (signal.SIGINT, signal.SIGTERM)
                   and not any(r.stopped for r in fleet.rows))
    if caught and not bench_ended:
        return SIGNAL_EXIT_BASE + caught[0]
    if output.closed:
        return CLOSED_OUTPUT_EXIT
    return code


def ended(args, fleet, output, out, recorder, signals, code):
    """The summary, written and printed, and the last records delivered;
    the fleet's exit code."""
    now = time.monotonic()
    rows = fleet.rows
    if fleet.unwritten:
        # Said once for the run: the records hold what the files lack.
        said("tkw-fleet: not written whole in %s: %s" % (shown(out), "; ".join(
            "%s (%s)" % (shown(os.path.relpath(path, out)), why) for path, why in fleet.unwritten)))
    summary_problem = summary.summary_written(rows, out, now, args.config, code)
    if summary_problem:
        said(summary_problem)
        code = code or 1
    output.write("\n" + summary.summary_table(rows, now, args.config))
    output.write("output in %s\n" % shown(out))
    output.write("records in %s\n" % shown(store.shown_target(args.records)))
    if output.problem:
        said("tkw-fleet: standard output: %s" % output.problem)
    # The downloads are over: the last records are delivered now, within a
    # bound and at once on a signal, or said where they wait.
    signals.closing.set()
    for line in recorder.close(stop=signals.stop):
        said("tkw-fleet: %s" % shown(line))
    if recorder.lost and code in (0, 1):
        code = RECORD_LOST_EXIT
        if not summary_problem:
            problem = summary.summary_written(rows, out, now, args.config, code)
            if problem:
                said(problem)
    return code


def refused(args):
    """Why the fleet cannot start at all, checked once before any device; ""
    when it can."""
    try:
        # A target that can never take a record is said now, not after the
        # downloads, nor at every later run that finds it spooled.
        store.check_target(args.records)
    except store.RecordsError as error:
        return shown(str(error))
    if args.firmware:
        return firmware_problem(args.tkw, args.firmware)
    return ""


def said(line):
    """One line on standard error, which may be gone too."""
    try:
        print(line, file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass
