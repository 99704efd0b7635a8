#!/usr/bin/env python3
"""tkw's event stream and tkw-fleet.

Events: the tkw under test (TKW_BINARY) on the fast clock, against the
simulated modem with and without its faults.
Summary: tkw-fleet's rows, table and summary files, with no process at all.
Fleet, Watch: the build tree's tkw-fleet (TKW_FLEET_PROGRAM) driving real
tkw processes through tkw-modem pseudo-terminals on the real clock.
The protocol's facts (statuses, phases, the modem's faults and their
outcomes) come from the build tree's catalogue (TKW_CATALOGUE).
"""

import csv
import importlib.util
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TKW = os.environ.get("TKW_BINARY", "")
FLEET = os.environ.get("TKW_FLEET_PROGRAM", "")
MODEM = os.path.join(os.path.dirname(TKW), "tkw-modem") if TKW else ""
# The fleet test's device count; fewer where the build is too slow for eight
# real-clock downloads at once (the sanitizer build).
FLEET_DEVICES = int(os.environ.get("TKW_FLEET_DEVICES", "8"))
RATE_SWITCHES = ["/q", "/b=11"]  # 115,200 bit/s

CATALOGUE = os.environ.get("TKW_CATALOGUE", "")
if not CATALOGUE:
    sys.exit("set TKW_CATALOGUE (ctest does)")
# tkw-fleet imports the catalogue by name, as it does beside its installed
# script.
sys.path.insert(0, os.path.dirname(CATALOGUE))
import tkw_catalogue as catalogue  # noqa: E402

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                      "tkw_fleet.py")
spec = importlib.util.spec_from_file_location("tkw_fleet", SOURCE)
tkw_fleet = importlib.util.module_from_spec(spec)
spec.loader.exec_module(tkw_fleet)

STATUS = catalogue.STATUS
SUCCESS = STATUS["Success"]
LOOKING, ERASING, IMAGE, VERDICT, RESET, CONFIG = catalogue.PHASES


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TKW_")}
    env.update(extra)
    return env


def run_with_events(directory, fault=None, switches=("/q",), target=None):
    """One fast-clock run; its events, its exit code and its stderr."""
    path = os.path.join(directory, "events.jsonl")
    command = [TKW, "--fast", "--events=" + (target or path)]
    if fault:
        command.append("--modem-fault=" + fault)
    result = subprocess.run(command + list(switches), cwd=directory, env=clean_env(),
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    events = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            events = [json.loads(line) for line in f]
    return events, result.returncode, result.stderr.decode(errors="replace")


def phases(events):
    """"stage phase edge status" for each phase event, in order."""
    out = []
    for e in events:
        if e["event"] != "phase":
            continue
        words = [e.get("stage", ""), e["phase"], e["edge"]]
        if "status" in e:
            words.append(str(e["status"]))
        out.append(" ".join(w for w in words if w))
    return out


def whole_download():
    """Each stage's four phases with the status each ends with, and the reset
    between the stages."""
    ends = [(LOOKING, " %d" % STATUS["HandshakeComplete"]), (ERASING, " %d" % STATUS["Erased"]),
            (IMAGE, ""), (VERDICT, " %d" % SUCCESS)]
    loader, code = catalogue.STAGES
    out = []
    for stage in (loader, code):
        for phase, status in ends:
            out += ["%s %s begin" % (stage, phase), "%s %s end%s" % (stage, phase, status)]
        if stage == loader:
            out += ["%s begin" % RESET, "%s end %d" % (RESET, SUCCESS)]
    return out


WHOLE_DOWNLOAD = whole_download()

# fault: where its run's phase events end ("stage phase"); the phase's status,
# the final status and the exit code are the catalogue's outcome of it.
LOADER, CODE = catalogue.STAGES
FAULT_LAST_PHASES = {
    "silent": (LOADER, LOOKING),
    "erase-error": (LOADER, ERASING),
    "loader-bad-crc": (LOADER, VERDICT),
    "bad-crc": (CODE, VERDICT),
    "line-checksum": (CODE, IMAGE),
    "xoff-stall": (CODE, IMAGE),
    "no-verdict": (CODE, VERDICT),
}


class Events(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tkw-events-")
        self.addCleanup(shutil.rmtree, self.dir)

    def test_whole_download(self):
        events, code, _ = run_with_events(self.dir)
        self.assertEqual(code, 0)
        start, end = events[0], events[-1]
        self.assertEqual((start["event"], start["version"], start["device"], start["com"],
                          start["rate"], start["switches"], start["clock"]),
                         ("start", 1, "modem", 2, 57600, ["/q"], "fast"))
        self.assertEqual((end["event"], end["status"], end["exit"]),
                         ("end", SUCCESS, catalogue.GOOD_RUN["exit_code"]))
        self.assertGreater(end["virtual_s"], 30)
        self.assertEqual(phases(events), WHOLE_DOWNLOAD)
        times = [e["t"] for e in events]
        self.assertEqual(times, sorted(times))
        messages = [e for e in events if e["event"] == "message"]
        self.assertEqual((messages[-1]["text"], messages[-1]["status"]),
                         (catalogue.MESSAGES[SUCCESS], SUCCESS))

    def test_progress_is_counted_and_paced(self):
        events, _, _ = run_with_events(self.dir)
        for stage in ("loader", "code"):
            begin = next(e for e in events if e["event"] == "phase" and e["phase"] == "image"
                         and e["edge"] == "begin" and e["stage"] == stage)
            lines = [e for e in events if e["event"] == "progress" and e["stage"] == stage]
            sent = [e["sent"] for e in lines]
            self.assertEqual(sent, sorted(sent), stage)
            self.assertEqual(lines[-1]["sent"], begin["total"], stage)
            self.assertEqual({e["total"] for e in lines}, {begin["total"]}, stage)
            gaps = [b["t"] - a["t"] for a, b in zip(lines, lines[1:-1])]
            self.assertTrue(all(gap >= 0.25 - 1e-9 for gap in gaps), stage)
        code_lines = [e for e in events if e["event"] == "progress" and e["stage"] == "code"]
        span = code_lines[-1]["t"] - code_lines[0]["t"]
        self.assertLessEqual(len(code_lines), span * 4 + 2)

    def test_faults(self):
        for fault, last_phase in FAULT_LAST_PHASES.items():
            status = catalogue.FAULTS[fault]["status"]
            exit_code = catalogue.FAULTS[fault]["exit_code"]
            last_phase = "%s %s end %d" % (last_phase + (status,))
            with self.subTest(fault=fault):
                events, code, _ = run_with_events(self.dir, fault)
                self.assertEqual(code, exit_code)
                self.assertEqual(phases(events)[-1], last_phase)
                self.assertEqual((events[-1]["event"], events[-1]["status"],
                                  events[-1]["exit"]), ("end", status, exit_code))
                # Every phase that began has ended, once.
                p = phases(events)
                self.assertEqual(len([x for x in p if " begin" in x]),
                                 len([x for x in p if " end" in x]))

    def test_to_a_descriptor(self):
        read_end, write_end = os.pipe()
        proc = subprocess.Popen([TKW, "--fast", "--events=fd:%d" % write_end, "/q"],
                                cwd=self.dir, env=clean_env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end, encoding="utf-8") as pipe:
            events = [json.loads(line) for line in pipe]
        self.assertEqual(proc.wait(timeout=300), 0)
        self.assertEqual((events[0]["event"], events[-1]["event"]), ("start", "end"))

    def test_a_reader_that_falls_behind_holds_nothing_up(self):
        # A small pipe nobody reads until tkw has ended: the events wait for
        # the reader, the download does not.
        import fcntl
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        output = os.path.join(self.dir, "output.txt")
        with open(output, "wb") as out:
            proc = subprocess.Popen([TKW, "--fast", "--events=fd:%d" % write_end, "/q"],
                                    cwd=self.dir, env=clean_env(), stdin=subprocess.DEVNULL,
                                    stdout=out, pass_fds=(write_end,))
        os.close(write_end)

        def program_done():
            with open(output, "rb") as f:
                return catalogue.MESSAGES[SUCCESS].encode() in f.read()

        # The program gets to its last line; only the end event waits.
        self.assertTrue(wait_for(program_done, 300))
        with os.fdopen(read_end, encoding="utf-8") as pipe:
            events = [json.loads(line) for line in pipe]
        self.assertEqual(proc.wait(timeout=300), 0)
        self.assertEqual(phases(events), WHOLE_DOWNLOAD)
        self.assertEqual(events[-1]["event"], "end")

    def test_events_that_cannot_be_written_are_said_once(self):
        # A full device, and a pipe whose reader has gone (its SIGPIPE must
        # not kill tkw): the download goes on to its own exit code, and one
        # line at the end says the stream is incomplete, and why.
        for name, reason in (("/dev/full", "No space left on device"),
                             ("closed pipe", "Broken pipe")):
            with self.subTest(target=name):
                target, pass_fds = name, ()
                if name == "closed pipe":
                    read_end, write_end = os.pipe()
                    os.close(read_end)
                    target, pass_fds = "fd:%d" % write_end, (write_end,)
                try:
                    result = subprocess.run([TKW, "--fast", "--events=" + target, "/q"],
                                            cwd=self.dir, env=clean_env(),
                                            stdin=subprocess.DEVNULL, capture_output=True,
                                            pass_fds=pass_fds, timeout=300)
                finally:
                    for fd in pass_fds:
                        os.close(fd)
                self.assertEqual(result.returncode, catalogue.GOOD_RUN["exit_code"])
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("TKW_EVENTS=%s: the event stream is incomplete" % target, lines[0])
                self.assertIn(reason, lines[0])

    def test_targets_refused_before_the_run(self):
        cases = {
            "fd:99": "descriptor 99 is not open",
            "fd:x1": "--events=fd:x1 is not fd:N with N a descriptor number",
            os.path.join(self.dir, "no", "such", "folder"): "No such file or directory",
        }
        for target, reason in cases.items():
            with self.subTest(target=target):
                result = subprocess.run([TKW, "--fast", "--events=" + target, "/q"],
                                        cwd=self.dir, env=clean_env(),
                                        stdin=subprocess.DEVNULL, capture_output=True,
                                        timeout=60)
                self.assertEqual(result.returncode, 2)
                self.assertIn(reason, result.stderr.decode())
                self.assertIn(target, result.stderr.decode())

    def test_fleet_reads_what_tkw_lists(self):
        # Whatever ports this host has: the fleet reads from the listing for
        # programs the very ports, in the order, that the one for people shows.
        def listing(form):
            return subprocess.run([TKW, form], env=clean_env(), stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=60)

        people, machine = listing("--list-ports"), listing("--list-ports=json")
        self.assertEqual((people.returncode, machine.returncode), (0, 0), people.stderr)
        paths = [line.split()[0] for line in people.stdout.splitlines()
                 if line and not line.startswith((" ", "tkw:"))]
        self.assertEqual([path for path, _ in tkw_fleet.listed_ports(machine.stdout)], paths)


def row_from(events, device="/dev/ttyUSB0"):
    row = tkw_fleet.Row(device)
    row.started = 0.0
    for i, event in enumerate(events):
        row.take(event, float(i))
    return row


def failed_row(device, reason):
    """A row whose tkw was refused before it ran, saying `reason`."""
    row = tkw_fleet.Row(device)
    row.finish(1, 1.0, reason + "\n")
    return row


GOOD_END = [{"event": "message", "status": SUCCESS, "text": catalogue.MESSAGES[SUCCESS]},
            {"event": "end", "status": SUCCESS, "exit": catalogue.GOOD_RUN["exit_code"]}]
BAD_CRC = STATUS["BadCrc"]
# The line tkw prints for it, as its event carries it.
BAD_CRC_LINE = catalogue.PRINTED[BAD_CRC].strip()


class Summary(unittest.TestCase):
    def test_result_of_a_row(self):
        SILENT = STATUS["ModemNotResponding"]
        cases = [
            # events, process exit code, stderr, result, status, message
            (GOOD_END, 0, "", "ok", SUCCESS, catalogue.MESSAGES[SUCCESS]),
            ([{"event": "message", "status": BAD_CRC, "text": BAD_CRC_LINE},
              {"event": "end", "status": BAD_CRC, "exit": catalogue.EXIT_CODES[BAD_CRC]}],
             catalogue.EXIT_CODES[BAD_CRC], "", "failed", BAD_CRC, BAD_CRC_LINE),
            # An exit code 0 with another status is no success.
            ([{"event": "end", "status": 22, "exit": 0}], 0, "", "failed", 22, ""),
            # Refused before it ran: the reason is tkw's own line.
            ([], 2, "tkw: TKW_COM2=/dev/ttyUSB0: device busy\n", "failed", None,
             "tkw: TKW_COM2=/dev/ttyUSB0: device busy"),
            ([], -9, "", "failed", None, "tkw ended by signal 9"),
            # A device that went away: the reason beats the program's last line.
            ([{"event": "device-gone", "device": "/dev/ttyUSB0", "com": 2,
               "reason": "Input/output error", "phase": "image", "stage": "code",
               "sent": 152710, "wall_s": 20.5},
              {"event": "message", "status": SILENT, "text": catalogue.MESSAGES[SILENT]},
              {"event": "end", "status": SILENT, "exit": catalogue.EXIT_CODES[SILENT]}],
             catalogue.EXIT_CODES[SILENT], "", "failed", SILENT,
             "device went away (Input/output error) in code image after 152710 bytes sent"),
        ]
        for events, returncode, stderr, result, status, message in cases:
            with self.subTest(message=message, result=result):
                row = row_from(events)
                row.finish(returncode, 5.0, stderr)
                self.assertEqual((row.result(), row.status, row.text()),
                                 (result, status, message))

    def test_progress_and_rate(self):
        row = row_from([
            {"event": "phase", "phase": "image", "edge": "begin", "stage": "code",
             "total": 1000},
            {"event": "progress", "stage": "code", "sent": 300, "total": 1000},
            {"event": "progress", "stage": "code", "sent": 500, "total": 1000},
        ])
        self.assertEqual((row.phase, row.sent, row.total), ("image", 500, 1000))
        self.assertAlmostEqual(row.rate, 250.0)
        self.assertEqual(tkw_fleet.bar(500, 1000, 10), "#####.....")
        self.assertEqual(tkw_fleet.bar(0, 0, 4), "....")
        self.assertEqual(tkw_fleet.bar(2000, 1000, 4), "####")
        line = tkw_fleet.live_table([row], 2.0)[1]
        self.assertIn("code sending", line)
        self.assertIn("#" * 10 + "." * 10, line)

    def test_failed_rows_last_and_exit_code(self):
        good = row_from(GOOD_END, "/dev/a")
        bad = failed_row("/dev/b", "/dev/b: no such device")
        good2 = row_from(GOOD_END, "/dev/c")
        for r in (good, good2):
            r.finish(0, 1.0)
        rows = [bad, good, good2]
        self.assertEqual([r.device for r in tkw_fleet.ordered(rows)], ["/dev/a", "/dev/c",
                                                                     "/dev/b"])
        self.assertEqual(tkw_fleet.fleet_exit_code(rows), 1)
        self.assertEqual(tkw_fleet.fleet_exit_code([good, good2]), 0)
        self.assertEqual(tkw_fleet.fleet_exit_code([]), 1)
        table = tkw_fleet.summary_table(rows, 1.0)
        self.assertEqual([line.split()[0] for line in table.splitlines()[1:4]],
                         ["/dev/a", "/dev/c", "/dev/b"])
        self.assertIn("2 of 3 modems flashed; 1 failed", table)

    def test_summary_files_agree(self):
        folder = tempfile.mkdtemp(prefix="tkw-fleet-summary-")
        self.addCleanup(shutil.rmtree, folder)
        good = row_from(GOOD_END, "/dev/a")
        good.finish(0, 3.0)
        rows = [failed_row("/dev/b", 'refused, "quoted", with a comma'), good]
        tkw_fleet.write_summary(rows, folder, 3.0)
        with open(os.path.join(folder, "summary.json"), encoding="utf-8") as f:
            data = json.load(f)
        with open(os.path.join(folder, "summary.csv"), newline="", encoding="utf-8") as f:
            table = list(csv.DictReader(f))
        self.assertEqual((data["good"], data["failed"], data["exit"]), (1, 1, 1))
        self.assertEqual([d["path"] for d in data["devices"]], ["/dev/a", "/dev/b"])
        self.assertEqual([(t["path"], t["result"], t["message"]) for t in table],
                         [(d["path"], d["result"], d["message"]) for d in data["devices"]])

    def test_port_listing(self):
        listing = json.dumps([
            {"path": "/dev/ttyACM0", "description": "modem", "transport": "usb",
             "aliases": [], "vendor_id": "1A86", "product_id": "7523"},
            {"path": "/dev/ttyS0", "description": "", "transport": "native", "aliases": []},
            {"path": "/dev/ttyUSB0", "description": "FT232R USB UART", "transport": "usb",
             "aliases": ["/dev/serial/by-id/usb-FTDI_A1-if00-port0"],
             "vendor_id": "0403", "product_id": "6001", "bus": 1, "address": 5},
            # A USB port that does not tell its IDs matches no adapter type.
            {"path": "/dev/ttyUSB1", "description": "", "transport": "usb", "aliases": []},
        ])
        self.assertEqual(tkw_fleet.listed_ports(listing),
                         [("/dev/ttyACM0", "1a86:7523"), ("/dev/ttyS0", ""),
                          ("/dev/ttyUSB0", "0403:6001"), ("/dev/ttyUSB1", "")])
        self.assertEqual(tkw_fleet.listed_ports("[]"), [])

    def test_switches_and_folders(self):
        self.assertEqual(tkw_fleet.switches_for([]), ["/q", "/p"])
        self.assertEqual(tkw_fleet.switches_for(["/b=11", "/P"]), ["/b=11", "/P"])
        taken = set()
        self.assertEqual(tkw_fleet.folder_name("/dev/ttyUSB0", taken), "dev_ttyUSB0")
        self.assertEqual(tkw_fleet.folder_name("/dev/ttyUSB0", taken), "dev_ttyUSB0-2")
        self.assertEqual(tkw_fleet.folder_name("../../etc", taken), "_etc")


class Modem:
    """tkw-modem on a new pseudo-terminal."""

    def __init__(self, directory, fault=None):
        self.log = os.path.join(directory, "modem-%d.log" % len(os.listdir(directory)))
        command = [MODEM] + (["--fault=" + fault] if fault else [])
        self.out = open(self.log, "w")
        self.proc = subprocess.Popen(command, stdout=self.out, stderr=subprocess.STDOUT,
                                     env=clean_env(), stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        self.path = None
        while time.monotonic() < deadline and self.path is None:
            with open(self.log) as f:
                found = re.search(r"simulated modem on (/dev/pts/\d+)", f.read())
            if found:
                self.path = found.group(1)
            else:
                time.sleep(0.05)
        if self.path is None:
            raise RuntimeError("tkw-modem gave no pseudo-terminal")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()

    def text(self):
        with open(self.log) as f:
            return f.read()


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.2)
    return False


def events_of(folder):
    path = os.path.join(folder, "events.jsonl")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.endswith("\n")]


class Fleet(unittest.TestCase):
    def test_many_at_once_with_faults(self):
        work = tempfile.mkdtemp(prefix="tkw-fleet-")
        self.addCleanup(shutil.rmtree, work)
        modems_dir = os.path.join(work, "modems")
        os.mkdir(modems_dir)
        # The faults first, then good ones; the last good one is killed mid-run.
        faults = ["bad-crc", "silent"] + [None] * max(1, FLEET_DEVICES - 2)
        modems = [Modem(modems_dir, f) for f in faults]
        for m in modems:
            self.addCleanup(m.stop)
        victim = modems[-1]
        out = os.path.join(work, "out")
        # A file, not a pipe read only at the end: the fleet must not wait
        # on its reader.
        log = open(os.path.join(work, "fleet.log"), "w+")
        self.addCleanup(log.close)
        fleet = subprocess.Popen([FLEET, "--out", out] + [m.path for m in modems] +
                                 ["--"] + RATE_SWITCHES,
                                 stdout=log, stderr=subprocess.STDOUT,
                                 env=clean_env(), stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: fleet.poll() is None and fleet.kill())
        folder = os.path.join(out, tkw_fleet.folder_name(victim.path, set()))

        def victim_in_code_image():
            return any(e.get("phase") == "image" and e.get("stage") == "code"
                       for e in events_of(folder))

        self.assertTrue(wait_for(victim_in_code_image, 300))
        victim.proc.kill()
        fleet.wait(timeout=600)
        log.seek(0)
        output = log.read()
        self.assertEqual(fleet.returncode, 1, output)

        with open(os.path.join(out, "summary.json"), encoding="utf-8") as f:
            summary = json.load(f)
        rows = {d["path"]: d for d in summary["devices"]}
        # A modem killed mid-run answers no more.
        expected = {modems[0].path: catalogue.FAULTS["bad-crc"]["status"],
                    modems[1].path: catalogue.FAULTS["silent"]["status"],
                    victim.path: STATUS["ModemNotResponding"]}
        for m in modems[2:-1]:
            expected[m.path] = SUCCESS
        self.assertEqual({p: r["status"] for p, r in rows.items()}, expected, output)
        for m in modems[2:-1]:
            text = m.text()
            for stage in catalogue.STAGES:
                self.assertIn("%s stage at 115200 bit/s: status %d" % (stage, SUCCESS), text)
        # The failed rows come last, and the CSV says what the JSON says.
        results = [d["result"] for d in summary["devices"]]
        self.assertEqual(results, sorted(results, key=lambda r: r != "ok"))
        with open(os.path.join(out, "summary.csv"), newline="", encoding="utf-8") as f:
            table = list(csv.DictReader(f))
        self.assertEqual([(t["path"], t["result"], t["status"]) for t in table],
                         [(d["path"], d["result"], str(d["status"]))
                          for d in summary["devices"]])
        for path, row in rows.items():
            events = events_of(os.path.join(out, row["folder"]))
            self.assertEqual(events[-1]["event"], "end", path)
            self.assertEqual(events[-1]["status"], row["status"], path)
            self.assertTrue(os.path.exists(os.path.join(out, row["folder"], "output.txt")))
        self.assertIn("%d of %d modems flashed" % (len(modems) - 3, len(modems)), output)


class Watch(unittest.TestCase):
    def test_devices_that_appear(self):
        work = tempfile.mkdtemp(prefix="tkw-watch-")
        self.addCleanup(shutil.rmtree, work)
        bench = os.path.join(work, "bench")
        os.mkdir(bench)
        modems_dir = os.path.join(work, "modems")
        os.mkdir(modems_dir)
        out = os.path.join(work, "out")
        source = "ls -1 %s/* 2>/dev/null || true" % bench
        log = open(os.path.join(work, "fleet.log"), "w+")
        self.addCleanup(log.close)
        fleet = subprocess.Popen([FLEET, "--watch", "--device-source", source, "--poll", "0.2",
                                  "--out", out, "--"] + RATE_SWITCHES,
                                 stdout=log, stderr=subprocess.STDOUT,
                                 env=clean_env(), stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: fleet.poll() is None and fleet.kill())

        def fleet_said(text):
            # A reading of its own: the fleet writes at the offset it shares
            # with `log`.
            with open(log.name) as f:
                return text in f.read()

        # The fleet counts its bench once it watches.
        self.assertTrue(wait_for(lambda: fleet_said("good 0  failed 0"), 60), "not watching")
        # A device appears once the modem behind it is on its line (Modem
        # waits for that), as an adapter does when it is plugged in with its
        # modem already on; the second one once the fleet has taken the
        # first.
        good = Modem(modems_dir)
        self.addCleanup(good.stop)
        os.symlink(good.path, os.path.join(bench, "a"))
        self.assertTrue(wait_for(lambda: os.path.isdir(out) and len(os.listdir(out)) == 1, 60),
                        "the first device was not taken")
        bad = Modem(modems_dir, "bad-crc")
        self.addCleanup(bad.stop)
        os.symlink(bad.path, os.path.join(bench, "b"))

        def both_done():
            done = 0
            for name in os.listdir(out):
                events = events_of(os.path.join(out, name))
                done += bool(events) and events[-1]["event"] == "end"
            return done == 2

        self.assertTrue(wait_for(both_done, 300))
        fleet.send_signal(signal.SIGINT)
        fleet.wait(timeout=60)
        log.seek(0)
        output = log.read()
        with open(os.path.join(out, "summary.json"), encoding="utf-8") as f:
            summary = json.load(f)
        self.assertEqual(sorted((os.path.basename(d["path"]), d["status"])
                                for d in summary["devices"]),
                         [("a", SUCCESS), ("b", catalogue.FAULTS["bad-crc"]["status"])], output)
        self.assertEqual(fleet.returncode, 1)
        self.assertIn("good 1  failed 1", output.replace("\r", ""))


if __name__ == "__main__":
    unittest.main()
