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

import atexit
import csv
import json
import math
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
EXAMPLE_CONFIG = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                               "..", "examples", "orv.cfg"))

CATALOGUE = os.environ.get("TKW_CATALOGUE", "")
if not CATALOGUE:
    sys.exit("set TKW_CATALOGUE (ctest does)")
# tkw-fleet imports the catalogue by name, as it does beside its installed
# script.
sys.path.insert(0, os.path.dirname(CATALOGUE))
import tkw_catalogue as catalogue  # noqa: E402

# The package as the source tree has it, with tkw_events and the records'
# package beside it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
import tkw_events  # noqa: E402
from tkw_fleet import supervisor, terminal  # noqa: E402
from tkw_fleet import command as cli, devices as sources, summary as summaries  # noqa: E402
from tkw_records import record, store  # noqa: E402

STATUS = catalogue.STATUS
SUCCESS = STATUS["Success"]
LOOKING, ERASING, IMAGE, VERDICT, RESET, CONFIG = catalogue.PHASES
PLATFORMS = catalogue.GUARDS["PlatformTable"]


# A home of its own for the programs run here: tkw-fleet records every
# device in the user's data folder, never the real one in a test.
HOME = tempfile.mkdtemp(prefix="tkw-fleet-home-")
atexit.register(shutil.rmtree, HOME, True)


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TKW_")}
    env.update(HOME=HOME, XDG_DATA_HOME=os.path.join(HOME, "data"))
    env.update(extra)
    return env


def run_with_events(directory, fault=None, switches=("/q",), target=None, config=None):
    """One fast-clock run (with `config` as its orv.cfg); its events, its exit
    code and its stderr."""
    path = os.path.join(directory, "events.jsonl")
    config_path = os.path.join(directory, "orv.cfg")
    if config is not None:
        with open(config_path, "w") as f:
            f.write(config)
    elif os.path.exists(config_path):
        os.remove(config_path)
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

    def test_configuration_outcome(self):
        # What the modem made of each command: the exit code stays the
        # download's whatever the answers.
        cases = [
            # fault, orv.cfg, commands, answered, errors, the fleet's summary
            (None, "ATZ\nATE1\nATS0=0\nATI\n", 4, 4, [], "configured 4/4"),
            # CR LF line ends and an empty line are no commands; a last line
            # without its line feed is one.
            (None, "ATZ\r\nHELLO\n\nATE0\nAT S99=1\nATI", 5, 5, ["HELLO", "AT S99=1"],
             "ERROR to 2 of 5 (HELLO, AT S99=1)"),
            ("config-silent", "ATZ\nATE1\nATS0=0\nATI\n", 4, 0, [], "no reply to 4 of 4"),
        ]
        for fault, config, commands, answered, errors, text in cases:
            with self.subTest(fault=fault, config=config):
                events, code, _ = run_with_events(self.dir, fault, config=config)
                self.assertEqual(code, catalogue.GOOD_RUN["exit_code"])
                end = [e for e in events if e["event"] == "phase" and e["phase"] == CONFIG
                       and e["edge"] == "end"]
                self.assertEqual(len(end), 1, phases(events))
                self.assertEqual((end[0]["commands"], end[0]["answered"], end[0]["errors"]),
                                 (commands, answered, errors))
                self.assertEqual(events[-1]["status"], SUCCESS)
                row = row_from(events)
                self.assertTrue(row.good)
                self.assertEqual(row.config_text(), text)

    def test_identification_pauses_and_replies(self):
        # What a record keeps from the events: the identification bytes the
        # modem sent (the platform fault's platform byte among them), its
        # XOFF pauses in each image, each command's reply without the echo,
        # and the end's time on the wall clock.
        events, _, _ = run_with_events(self.dir, config="ATZ\nATE1\nATI\nHELLO\n")
        looking = [e for e in events if e["event"] == "phase" and e["phase"] == LOOKING
                   and e["edge"] == "end"]
        self.assertEqual([len(e["ident"]) for e in looking], [4, 4])
        self.assertIn(looking[0]["ident"][1], PLATFORMS)
        self.assertEqual(looking[0]["ident"][2], 0)
        refused, _, _ = run_with_events(self.dir, "platform")
        ident = next(e["ident"] for e in refused if e.get("phase") == LOOKING
                     and e["edge"] == "end")
        self.assertEqual(ident[:1] + ident[2:], looking[0]["ident"][:1] + looking[0]["ident"][2:])
        self.assertNotIn(ident[1], PLATFORMS)
        images = {e["stage"]: e for e in events if e["event"] == "phase" and e["phase"] == IMAGE
                  and e["edge"] == "end"}
        # The modem holds the code image up while it writes its flash.
        self.assertGreater(images["code"]["xoff"], 0)
        self.assertGreater(images["code"]["longest_xoff_s"], 0)
        self.assertLess(images["code"]["longest_xoff_s"], 10)
        stalled, _, _ = run_with_events(self.dir, "xoff-stall")
        stall = next(e for e in stalled if e["event"] == "phase" and e["phase"] == IMAGE
                     and e["edge"] == "end" and e["stage"] == "code")
        # An XOFF never lifted is a pause until the image's end.
        self.assertGreaterEqual(stall["longest_xoff_s"], 1)
        config = next(e for e in events if e["event"] == "phase" and e["phase"] == CONFIG
                      and e["edge"] == "end")
        replies = {r["command"]: r["reply"] for r in config["replies"]}
        self.assertEqual(list(replies), ["ATZ", "ATE1", "ATI", "HELLO"])
        self.assertEqual((replies["ATZ"], replies["HELLO"]), (["OK"], ["ERROR"]))
        self.assertEqual(replies["ATI"][-1], "OK")
        self.assertNotIn("ATI", replies["ATI"])
        messages = [e["text"] for e in events if e["event"] == "message"]
        self.assertIn(replies["ATI"][0], messages)
        end = events[-1]
        self.assertRegex(end["utc"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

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
                # Named as it was typed: the option, not its variable.
                self.assertIn("--events=%s: the event stream is incomplete" % target, lines[0])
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
        self.assertEqual([path for path, _ in sources.listed_ports(machine.stdout)], paths)


def row_from(events, device="/dev/ttyUSB0"):
    row = supervisor.Row(device)
    row.started = 0.0
    for i, event in enumerate(events):
        row.take(event, float(i))
    return row


def failed_row(device, reason):
    """A row whose tkw was refused before it ran, saying `reason`."""
    row = supervisor.Row(device)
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
            # A signal, whoever sent it, is a stop (tkw_events.result_of).
            ([], -9, "", "stopped", None, "tkw ended by signal 9"),
            # Ended in order by a signal: its end event names it.
            ([{"event": "end", "status": 23, "exit": 143, "signal": 15}], -15, "", "stopped", 23,
             "tkw ended by signal 15"),
            # Not a tkw at all (--tkw /bin/false): still a reason.
            ([], 1, "", "failed", None, "tkw ended with exit code 1 and no events"),
            ([{"event": "start"}], 0, "", "failed", None,
             "tkw ended with exit code 0 and no end event"),
            # A device that went away: the reason beats the program's last line.
            ([{"event": "device-gone", "device": "/dev/ttyUSB0", "com": 2,
               "reason": "Input/output error", "phase": "image", "stage": "code",
               "sent": 152710, "wall_s": 20.5},
              {"event": "message", "status": SILENT, "text": catalogue.MESSAGES[SILENT]},
              {"event": "end", "status": SILENT, "exit": catalogue.EXIT_CODES[SILENT]}],
             catalogue.EXIT_CODES[SILENT], "", "failed", SILENT,
             "device went away (Input/output error) in code image after 152710 bytes sent"),
        ]
        # A status message of two lines: the ERROR line says what happened,
        # not the "Program terminated" after it.
        CORRUPTED = STATUS["CodeCorrupted"]
        first, *rest = [l.strip() for l in catalogue.PRINTED[CORRUPTED].splitlines() if l.strip()]
        self.assertTrue(rest, "the corrupted image's message is no longer two lines")
        cases.append(([{"event": "message", "status": CORRUPTED, "text": line}
                       for line in [first] + rest] +
                      [{"event": "end", "status": CORRUPTED,
                        "exit": catalogue.EXIT_CODES[CORRUPTED]}],
                      catalogue.EXIT_CODES[CORRUPTED], "", "failed", CORRUPTED, first))
        for events, returncode, stderr, result, status, message in cases:
            with self.subTest(message=message, result=result):
                row = row_from(events)
                row.finish(returncode, 5.0, stderr)
                self.assertEqual((row.result(), row.status, row.text()),
                                 (result, status, message))
                # A record made from the events alone (its fleet gone) says
                # the same.
                outcome = record.outcome_from_events(events)
                if outcome is not None and not stderr:
                    self.assertEqual((outcome["result"], outcome["message"]), (result, message))

    def test_progress_and_rate(self):
        row = row_from([
            {"event": "phase", "phase": "image", "edge": "begin", "stage": "code",
             "total": 1000},
            {"event": "progress", "stage": "code", "sent": 300, "total": 1000},
            {"event": "progress", "stage": "code", "sent": 500, "total": 1000},
        ])
        self.assertEqual((row.phase, row.sent, row.total), ("image", 500, 1000))
        self.assertAlmostEqual(row.rate, 250.0)
        self.assertEqual(terminal.bar(500, 1000, 10), "#####.....")
        self.assertEqual(terminal.bar(0, 0, 4), "....")
        self.assertEqual(terminal.bar(2000, 1000, 4), "####")
        line = terminal.live_table([row], 2.0)[1]
        self.assertIn("code sending", line)
        self.assertIn("#" * 10 + "." * 10, line)

    def test_failed_rows_last_and_exit_code(self):
        good = row_from(GOOD_END, "/dev/a")
        bad = failed_row("/dev/b", "/dev/b: no such device")
        good2 = row_from(GOOD_END, "/dev/c")
        for r in (good, good2):
            r.finish(0, 1.0)
        rows = [bad, good, good2]
        self.assertEqual([r.device for r in summaries.ordered(rows)], ["/dev/a", "/dev/c",
                                                                     "/dev/b"])
        self.assertEqual(supervisor.fleet_exit_code(rows), 1)
        self.assertEqual(supervisor.fleet_exit_code([good, good2]), 0)
        self.assertEqual(supervisor.fleet_exit_code([]), 1)
        table = summaries.summary_table(rows, 1.0)
        self.assertEqual([line.split()[0] for line in table.splitlines()[1:4]],
                         ["/dev/a", "/dev/c", "/dev/b"])
        self.assertIn("2 of 3 modems flashed; 1 failed", table)

    def test_summary_says_what_was_flashed(self):
        firmware = {"name": "ORVANE MODEM FIRMWARE", "version": "V2.40", "crc": "0x2579",
                    "package": "/srv/releases/orvane-2.40"}
        rows = [row_from([{"event": "start", "firmware": firmware}] + GOOD_END, device)
                for device in ("/dev/a", "/dev/b")]
        rows.append(failed_row("/dev/c", "no such device"))
        for r in rows[:2]:
            r.finish(0, 1.0)
        table = summaries.summary_table(rows, 1.0)
        # Once for the fleet, however many flashed it.
        self.assertEqual(table.count("firmware: "), 1, table)
        self.assertIn("firmware: ORVANE MODEM FIRMWARE V2.40, code CRC 0x2579, package "
                      "/srv/releases/orvane-2.40\n", table)
        folder = tempfile.mkdtemp(prefix="tkw-fleet-summary-")
        self.addCleanup(shutil.rmtree, folder)
        summaries.write_summary(rows, folder, 1.0)
        with open(os.path.join(folder, "summary.json"), encoding="utf-8") as f:
            self.assertEqual([d["firmware"] for d in json.load(f)["devices"]],
                             [firmware, firmware, None])
        with open(os.path.join(folder, "summary.csv"), newline="", encoding="utf-8") as f:
            self.assertEqual([t["firmware"] for t in csv.DictReader(f)],
                             ["ORVANE MODEM FIRMWARE V2.40 (0x2579)"] * 2 + [""])

    def test_summary_files_agree(self):
        folder = tempfile.mkdtemp(prefix="tkw-fleet-summary-")
        self.addCleanup(shutil.rmtree, folder)
        good = row_from(GOOD_END, "/dev/a")
        good.finish(0, 3.0)
        rows = [failed_row("/dev/b", 'refused, "quoted", with a comma'), good]
        summaries.write_summary(rows, folder, 3.0)
        with open(os.path.join(folder, "summary.json"), encoding="utf-8") as f:
            data = json.load(f)
        with open(os.path.join(folder, "summary.csv"), newline="", encoding="utf-8") as f:
            table = list(csv.DictReader(f))
        self.assertEqual((data["good"], data["failed"], data["exit"]), (1, 1, 1))
        self.assertEqual([d["path"] for d in data["devices"]], ["/dev/a", "/dev/b"])
        self.assertEqual([(t["path"], t["result"], t["message"]) for t in table],
                         [(d["path"], d["result"], d["message"]) for d in data["devices"]])

    def test_stopped_rows(self):
        # Rows still running at Ctrl-C read "stopped" everywhere, and every
        # count says the same.
        good = row_from(GOOD_END, "/dev/a")
        good.finish(0, 1.0)
        bad = failed_row("/dev/b", "refused")
        cut = row_from([{"event": "end", "status": STATUS["ModemNotResponding"],
                         "exit": 143}], "/dev/c")
        cut.stopped = True
        cut.finish(143, 2.0)
        rows = [good, bad, cut]
        self.assertEqual([r.result() for r in rows], ["ok", "failed", "stopped"])
        self.assertEqual(supervisor.counts_of(rows), (1, 1, 1))
        self.assertEqual(terminal.counts_line((1, 1, 1)), "good 1  failed 1  stopped 1")
        self.assertEqual(terminal.counts_line((1, 1, 0)), "good 1  failed 1")
        table = summaries.summary_table(rows, 2.0)
        self.assertIn("1 of 3 modems flashed; 1 failed; 1 stopped", table)
        self.assertNotIn("FAILED", "\n".join(terminal.live_table([cut], 2.0)))
        self.assertIn("stopped", terminal.live_table([cut], 2.0)[1])

    def test_names_that_are_not_text(self):
        # Device names are bytes: what is not UTF-8, and control bytes, reach
        # every summary escaped.
        name = os.fsdecode(b"/dev/tty\xff\x1b]0;x\x07")
        self.assertEqual(tkw_events.shown(name), "/dev/tty\\xff\\x1b]0;x\\x07")
        folder = tempfile.mkdtemp(prefix="tkw-fleet-summary-")
        self.addCleanup(shutil.rmtree, folder)
        row = failed_row(name, "no such device")
        summaries.write_summary([row], folder, 1.0)
        with open(os.path.join(folder, "summary.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["devices"][0]["path"], tkw_events.shown(name))
        with open(os.path.join(folder, "summary.csv"), newline="", encoding="utf-8") as f:
            self.assertEqual(list(csv.DictReader(f))[0]["path"], tkw_events.shown(name))
        self.assertNotIn("\x1b", summaries.summary_table([row], 1.0))

    def test_live_table_fits_the_terminal(self):
        # 62 characters, as real ones are.
        by_id = ["/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K%04d-if00-port0" % i
                 for i in range(3)]
        self.assertEqual({len(n) for n in by_id}, {62})
        ordinary = ["/dev/ttyUSB%d" % i for i in range(3)]

        def rows_named(names):
            running = row_from([{"event": "phase", "phase": IMAGE, "edge": "begin",
                                 "stage": "code", "total": 1000},
                                {"event": "progress", "stage": "code", "sent": 500,
                                 "total": 1000}], names[0])
            good = row_from(GOOD_END, names[1])
            good.finish(0, 1.0)
            bad = row_from([{"event": "end", "status": BAD_CRC, "exit": 1}], names[2])
            bad.finish(1, 1.0)
            return [running, good, bad]

        for names, width, whole in [(ordinary, 80, True), (by_id, 80, False),
                                    (by_id, 120, True)]:
            with self.subTest(width=width, name_length=len(names[0])):
                lines = terminal.live_table(rows_named(names), 2.0, width=width, height=40)
                self.assertTrue(all(len(line) <= width - 1 for line in lines), lines)
                self.assertTrue(lines[0].endswith("RESULT"), lines[0])
                self.assertIn("PHASE", lines[0])
                self.assertIn("code sending", lines[1])
                self.assertTrue(lines[2].endswith("  ok"), lines[2])
                self.assertTrue(lines[3].endswith("FAILED %d" % BAD_CRC), lines[3])
                for name, line in zip(names, lines[1:]):
                    if whole:
                        self.assertTrue(line.startswith(name + " "), line)
                    else:
                        # Shortened in the middle: each keeps what tells it
                        # from the next.
                        self.assertIn(terminal.ELLIPSIS, line)
                        self.assertEqual(line.split()[0][-8:], name[-8:])
        # Colour only when asked for, and good and failed differ without it.
        plain = terminal.live_table(rows_named(ordinary), 2.0, width=80)
        self.assertNotIn("\x1b", "".join(plain))
        coloured = terminal.live_table(rows_named(ordinary), 2.0, width=80, colour=True)
        self.assertTrue(coloured[3].endswith("\x1b[31mFAILED %d\x1b[0m" % BAD_CRC))
        self.assertIn("\x1b[32mok", coloured[2])

        class Terminal:
            def isatty(self):
                return True

        saved = {k: os.environ.get(k) for k in ("NO_COLOR", "TERM")}
        self.addCleanup(lambda: [os.environ.pop(k, None) if v is None else
                                 os.environ.__setitem__(k, v) for k, v in saved.items()])
        os.environ["TERM"] = "xterm"
        os.environ.pop("NO_COLOR", None)
        self.assertTrue(terminal.colour_wanted(Terminal()))
        os.environ["NO_COLOR"] = "1"
        self.assertFalse(terminal.colour_wanted(Terminal()))

    def test_more_rows_than_lines(self):
        # Four running among thirty, on a terminal of ten lines: the table
        # never grows past the screen (a redraw would scroll), the running
        # rows stay, and the finished ones are counted.
        rows = []
        for i in range(30):
            row = row_from(GOOD_END if i % 3 else [], "/dev/ttyUSB%d" % i)
            if i % 3 or i >= 12:
                row.finish(0 if i % 3 else 1, 1.0)
            rows.append(row)
        running = [r for r in rows if not r.done]
        self.assertEqual(len(running), 4)
        for counts in (None, (20, 6, 0)):
            with self.subTest(counts=counts):
                lines = terminal.live_table(rows, 2.0, counts, width=80, height=10)
                self.assertLessEqual(len(lines), 9)
                for r in running:
                    self.assertTrue(any(l.startswith(r.name + " ") for l in lines), r.name)
                shown_done = sum(1 for l in lines[1:] if l.startswith("/dev/") and
                                 l.rstrip().endswith(("ok", "FAILED 1")))
                more = next(l for l in lines if "more finished" in l)
                hidden = int(re.search(r"(\d+) more finished", more).group(1))
                self.assertEqual(shown_done + hidden, 26)
                self.assertIn("FAILED", more)

    def test_a_stall_of_tkw_named_as_its_own(self):
        # A failure on the modem's inter-gap limit while tkw itself was held
        # up longer is one line that says so, the same in the fleet's table
        # and in a record made from the events alone; any other run keeps
        # the program's line, and summary.json keeps every stall.
        GAP = STATUS["InterGapTimeout"]
        gap_line = catalogue.PRINTED[GAP].strip()
        self.assertEqual(catalogue.MODEM_INTER_GAP_STATUS, GAP)
        limit = catalogue.MODEM_LIMITS_S[GAP]

        def said(held):
            return "tkw was held up for %s s; the modem's %g s inter-gap limit ran out" % (
                held, limit)

        cases = [
            # status, stall_s, message
            (GAP, limit + 0.3, said("%.1f" % (limit + 0.3))),
            # Just over: never "2.0 s" beside a 2 s limit.
            (GAP, limit + 0.04, said("%.2f" % (limit + 0.04))),
            # A stall shorter than the limit: the modem's own gap.
            (GAP, limit - 0.8, gap_line),
            (GAP, limit, gap_line),
            (GAP, None, gap_line),
            (GAP, "3", gap_line),
            (GAP, float("nan"), gap_line),
            # A failure on something else is not the stall's.
            (BAD_CRC, limit + 5.0, BAD_CRC_LINE),
            # A good run says nothing of its stall.
            (SUCCESS, limit + 5.0, catalogue.MESSAGES[SUCCESS]),
        ]
        folder = tempfile.mkdtemp(prefix="tkw-fleet-summary-")
        self.addCleanup(shutil.rmtree, folder)
        for status, stall, message in cases:
            with self.subTest(status=status, stall=stall):
                end = {"event": "end", "status": status,
                       "exit": catalogue.EXIT_CODES.get(status, 0) if status != SUCCESS else 0}
                if stall is not None:
                    end["stall_s"] = stall
                text = message if status != SUCCESS else catalogue.MESSAGES[SUCCESS]
                events = [{"event": "message", "status": status, "text": text}, end]
                row = row_from(events)
                row.finish(end["exit"], 5.0)
                self.assertEqual(row.text(), message)
                outcome = record.outcome_from_events(events)
                self.assertEqual(outcome["message"], message)
                kept = record.make_record(
                    {"station": "line", "device": "/dev/ttyUSB0",
                     "started_at": "2024-05-02T14:03:11.250Z"}, events, outcome)
                self.assertEqual(kept["message"], message)
                summaries.write_summary([row], folder, 5.0)
                with open(os.path.join(folder, "summary.json"), encoding="utf-8") as f:
                    kept_stall = json.load(f)["devices"][0]["stall_s"]
                self.assertEqual(kept_stall, stall if isinstance(stall, float) and
                                 math.isfinite(stall) else None)

    def test_rows_waiting_for_a_place(self):
        # A queued row says it waits; one the fleet stopped before its
        # place came reads "stopped", counted so, with why it never ran.
        running = row_from([{"event": "phase", "phase": IMAGE, "edge": "begin",
                             "stage": "code", "total": 1000}], "/dev/ttyUSB0")
        waiting = [supervisor.Row("/dev/ttyUSB%d" % i) for i in range(1, 4)]
        for r in waiting:
            r.queued = True
        line = terminal.live_table([running, waiting[0]], 1.0)[2]
        self.assertTrue(line.endswith(supervisor.WAITING), line)
        # On a short terminal the running row stays and the waiting are counted.
        lines = terminal.live_table([waiting[0], waiting[1], running, waiting[2]], 1.0,
                                     width=80, height=4)
        self.assertTrue(lines[1].startswith("/dev/ttyUSB0 "), lines)
        self.assertEqual(lines[2], "... 3 more %s" % supervisor.WAITING)
        never = supervisor.Row("/dev/ttyUSB5")
        never.not_started = never.stopped = True
        never.reason = supervisor.NOT_STARTED
        good = row_from(GOOD_END, "/dev/ttyUSB6")
        good.finish(0, 1.0)
        self.assertEqual((never.done, never.result(), terminal.row_result(never)),
                         (True, "stopped", "stopped"))
        self.assertEqual(supervisor.counts_of([good, never]), (1, 0, 1))
        table = summaries.summary_table([good, never], 1.0)
        self.assertIn("1 of 2 modems flashed; 0 failed; 1 stopped", table)
        self.assertIn(supervisor.NOT_STARTED, table)

    def test_how_many_at_once(self):
        # The processors it may use, with the margin kept, over one
        # download's CPU; never none.
        share = supervisor.CPU_SHARE / supervisor.CPU_PER_DOWNLOAD
        for cpus in (1, 2, 16, 0.5, 0.01):
            with self.subTest(cpus=cpus):
                self.assertEqual(supervisor.default_jobs(cpus), max(1, int(cpus * share)))
        # A cgroup's CPU quota, on cgroup v2 and v1; none where it has none.
        root = tempfile.mkdtemp(prefix="tkw-fleet-cgroup-")
        self.addCleanup(shutil.rmtree, root)
        cases = [
            ("0::/line\n", {"line/cpu.max": "150000 100000\n"}, 1.5),
            ("0::/line\n", {"line/cpu.max": "max 100000\n"}, None),
            ("4:cpu,cpuacct:/line\n", {"cpu,cpuacct/line/cpu.cfs_quota_us": "50000\n",
                                       "cpu,cpuacct/line/cpu.cfs_period_us": "100000\n"}, 0.5),
            ("4:cpu,cpuacct:/line\n", {"cpu,cpuacct/line/cpu.cfs_quota_us": "-1\n",
                                       "cpu,cpuacct/line/cpu.cfs_period_us": "100000\n"}, None),
            ("4:memory:/line\n", {}, None),
        ]
        for n, (own, files, cpus) in enumerate(cases):
            with self.subTest(own=own, files=files):
                base = os.path.join(root, str(n))
                for name, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(base, name)), exist_ok=True)
                    with open(os.path.join(base, name), "w") as f:
                        f.write(text)
                own_file = os.path.join(root, "own-%d" % n)
                with open(own_file, "w") as f:
                    f.write(own)
                self.assertEqual(supervisor.cgroup_cpus(base, own_file), cpus)

    def test_output_folder_of_a_run(self):
        work = tempfile.mkdtemp(prefix="tkw-fleet-out-")
        self.addCleanup(shutil.rmtree, work)
        used = os.path.join(work, "used")
        os.mkdir(used)
        with open(os.path.join(used, "summary.json"), "w") as f:
            f.write("{}")
        folder, problem = cli.output_folder(used)
        self.assertIsNone(folder)
        self.assertIn("is not empty", problem)
        for given in (os.path.join(work, "new"), os.path.join(work, "empty")):
            os.makedirs(os.path.join(work, "empty"), exist_ok=True)
            self.assertEqual(cli.output_folder(given), (given, ""))
        # Two runs in the same second without --out get a folder each.
        here = os.getcwd()
        os.chdir(work)
        self.addCleanup(os.chdir, here)
        first, _ = cli.output_folder(None)
        second, _ = cli.output_folder(None)
        self.assertNotEqual(first, second)

    def test_arguments_refused(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        fifo = os.path.join(folder, "labels.fifo")
        os.mkfifo(fifo)
        # A labels file that is no file: never waited on, never read whole.
        for labels in (fifo, folder, "/dev/zero"):
            with self.subTest(labels=labels):
                with self.assertRaises(OSError) as why:
                    record.read_labels(labels)
                self.assertIn("not a file", str(why.exception))
        for argv in (["--labels", fifo, "/dev/ttyUSB0"],
                     ["--labels", "/dev/zero", "/dev/ttyUSB0"],
                     ["--poll", "0", "--watch", "--match", "0403:6001"],
                     ["--poll", "-1", "--watch", "--match", "0403:6001"],
                     ["--poll", "nan", "--watch", "--match", "0403:6001"],
                     ["--config", "/no/such/orv.cfg", "/dev/ttyUSB0"],
                     ["--jobs", "0", "/dev/ttyUSB0"],
                     ["--jobs", "-2", "/dev/ttyUSB0"]):
            with self.subTest(argv=argv):
                with open(os.devnull, "w") as quiet:
                    saved, sys.stderr = sys.stderr, quiet
                    try:
                        with self.assertRaises(SystemExit) as stop:
                            cli.parse_arguments(argv)
                    finally:
                        sys.stderr = saved
                self.assertEqual(stop.exception.code, 2)

    def test_device_source_that_fails(self):
        self.assertEqual(sources.command_source("echo /dev/a; echo /dev/b")(),
                         (["/dev/a", "/dev/b"], ""))
        self.assertEqual(sources.command_source("echo no bench >&2; exit 3")(),
                         ([], "--device-source command failed with exit code 3: no bench"))

    def test_device_source_that_hangs(self):
        # Ended whole, the child it started with it, when the fleet stops and
        # when it takes too long: Ctrl-C waits for no command, and none is
        # left behind.
        work = tempfile.mkdtemp(prefix="tkw-fleet-source-")
        self.addCleanup(shutil.rmtree, work)
        cases = [
            # why it ends, stopped once it runs, time limit, what the fleet says
            ("stop", True, sources.SOURCE_SECONDS, ""),
            ("time limit", False, 10, "--device-source command gave no answer in 10 seconds"),
        ]
        for name, stops, limit, problem in cases:
            with self.subTest(ends=name):
                pid_file = os.path.join(work, name.replace(" ", "-"))
                source = sources.command_source(
                    "sleep 300 & echo $! > %s; wait" % pid_file,
                    lambda: stops and os.path.exists(pid_file) and os.path.getsize(pid_file),
                    limit)
                self.assertEqual(source(), ([], problem))
                with open(pid_file) as f:
                    child = int(f.read())
                self.assertTrue(wait_for(lambda: not running(child), 30))

    def test_firmware_check_reports_what_tkw_said(self):
        # A package tkw refuses, in tkw's own words from whichever stream
        # they come on: a CRC that does not match is the program's ERROR
        # line, which "Program terminated" follows.
        work = tempfile.mkdtemp(prefix="tkw-fleet-check-")
        self.addCleanup(shutil.rmtree, work)
        corrupted = catalogue.PRINTED[STATUS["CodeCorrupted"]]
        cases = [
            # what the stand-in says and its exit code, the fleet's reason
            ("printf 'tkw 1.0.0\\n%s'" % corrupted.replace("\r\n", "\\n"), 30,
             corrupted.splitlines()[0].strip()),
            ("echo 'tkw: /srv/pkg: code.hex is not a regular file' >&2", 2,
             "tkw: /srv/pkg: code.hex is not a regular file"),
            ("echo tkw 1.0.0", 0, ""),
            ("true", 3, "%s --firmware ended with exit code 3" % os.path.join(work, "tkw")),
        ]
        for says, code, reason in cases:
            with self.subTest(says=says, code=code):
                stand_in = os.path.join(work, "tkw")
                with open(stand_in, "w") as f:
                    f.write("#!/bin/sh\n%s\nexit %d\n" % (says, code))
                os.chmod(stand_in, 0o755)
                self.assertEqual(cli.firmware_problem(stand_in, "/srv/pkg"), reason)

    def test_labels_file(self):
        # Only whole lines count: a label being written as the file is read
        # is not taken cut short.
        work = tempfile.mkdtemp(prefix="tkw-fleet-labels-")
        self.addCleanup(shutil.rmtree, work)
        cases = [
            (b"/dev/a=SN-1\n/dev/b=SN-12", {"/dev/a": "SN-1"}),
            (b"# scanned\n\n /dev/a = SN 1 \n/dev/b=x=y\n", {"/dev/a": "SN 1", "/dev/b": "x=y"}),
            # Bytes that are not UTF-8 are kept as file names keep them.
            (b"/dev/a=SN\xff1\n", {"/dev/a": os.fsdecode(b"SN\xff1")}),
            (b"", {}),
            (b"/dev/a", {}),
            (b"/dev/a=SN-1\nno equals sign\n", ValueError),
        ]
        for content, expected in cases:
            with self.subTest(content=content):
                path = os.path.join(work, "labels")
                with open(path, "wb") as f:
                    f.write(content)
                if expected is ValueError:
                    with self.assertRaisesRegex(ValueError, ":2: not DEVICE=TEXT"):
                        record.read_labels(path)
                else:
                    self.assertEqual(record.read_labels(path), expected)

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
        self.assertEqual(sources.listed_ports(listing),
                         [("/dev/ttyACM0", "1a86:7523"), ("/dev/ttyS0", ""),
                          ("/dev/ttyUSB0", "0403:6001"), ("/dev/ttyUSB1", "")])
        self.assertEqual(sources.listed_ports("[]"), [])

    def test_switches_and_folders(self):
        self.assertEqual(supervisor.switches_for([]), ["/q", "/p"])
        self.assertEqual(supervisor.switches_for(["/b=11", "/P"]), ["/b=11", "/P"])
        taken = supervisor.FolderNames()
        # (device, the name its next download's folder gets)
        for device, name in [("/dev/ttyUSB0", "dev_ttyUSB0"), ("/dev/ttyUSB0", "dev_ttyUSB0-2"),
                             ("../../etc", "_etc"), ("", "device"),
                             # A device whose own name is another's NAME-k,
                             # given before and after it: no name twice.
                             ("x", "x"), ("x", "x-2"), ("x-2", "x-2-2"), ("x-3", "x-3"),
                             ("x", "x-4"), ("x-2", "x-2-3"), ("x-02", "x-02")]:
            with self.subTest(device=device):
                self.assertEqual(supervisor.folder_name(device, taken), name)
        # A device's ten thousandth download costs no more to name, nor to keep.
        for _ in range(10000):
            last = supervisor.folder_name("/dev/ttyUSB1", taken)
        self.assertEqual(last, "dev_ttyUSB1-10000")
        self.assertEqual(len(taken.counts), 8)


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
        # The faults first, then good ones (one whose modem answers none of
        # its commands, where the fleet is large enough); the last good one is
        # killed mid-run.
        faults = ["bad-crc", "silent"] + (["config-silent"] if FLEET_DEVICES > 3 else [])
        faults += [None] * max(1, FLEET_DEVICES - len(faults))
        modems = [Modem(modems_dir, f) for f in faults]
        for m in modems:
            self.addCleanup(m.stop)
        victim = modems[-1]
        out = os.path.join(work, "out")
        # A file, not a pipe read only at the end: the fleet must not wait
        # on its reader.
        log = open(os.path.join(work, "fleet.log"), "w+")
        self.addCleanup(log.close)
        fleet = subprocess.Popen([FLEET, "--out", out, "--config", EXAMPLE_CONFIG] +
                                 [m.path for m in modems] + ["--"] + RATE_SWITCHES,
                                 stdout=log, stderr=subprocess.STDOUT,
                                 env=clean_env(), stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: fleet.poll() is None and fleet.kill())
        folder = os.path.join(out, supervisor.folder_name(victim.path, supervisor.FolderNames()))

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
        # What each modem made of the configuration, and which file it was.
        configs = {m.path: "configured 4/4" for m in modems[2:-1]}
        configs.update({m.path: "" for m in (modems[0], modems[1], victim)})
        configs.update({m.path: "no reply to 4 of 4" for m, f in zip(modems, faults)
                        if f == "config-silent"})
        self.assertEqual({p: r["config"] for p, r in rows.items()}, configs)
        self.assertEqual(summary["config_file"], EXAMPLE_CONFIG)
        self.assertIn("configuration: %s" % EXAMPLE_CONFIG, output)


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


# A stand-in for tkw that the fleet cannot tell from one: it writes its
# events where --events says (a file or fd:N) and reads the orv.cfg in its working folder. A
# port whose name begins with "good" is flashed at once; on any other it
# reports progress until it is asked to end, and ends as tkw does.
FAKE_TKW = r"""
import json, os, signal, sys, time
args = dict(a.split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
if "--version" in sys.argv:
    print("tkw (a stand-in)")
    sys.exit(0)
target = args["--events"]
events = os.fdopen(int(target[3:]), "w") if target.startswith("fd:") else open(target, "w")
def emit(**event):
    events.write(json.dumps(event) + "\n")
    events.flush()
config = open("orv.cfg").read() if os.path.exists("orv.cfg") else None
# With STAND_IN_LOG, a line as it starts and one as it ends: how many ran at once.
log = os.environ.get("STAND_IN_LOG")
def logged(mark):
    if log:
        with open(log, "a") as f:
            f.write("%s %s\n" % (mark, os.path.basename(args["--port"])))
logged("+")
emit(event="start", pid=os.getpid(), config=config, port=args["--port"],
     switches=sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else [],
     firmware={"name": "STAND-IN", "version": "V0", "crc": "0x0000",
               "package": args.get("--firmware", "built-in")})
if os.path.basename(args["--port"]).startswith("good"):
    emit(event="phase", phase="config", edge="end", status=20, commands=4, answered=4,
         errors=[])
    if log:
        time.sleep(0.2)
    logged("-")
    emit(event="end", status=20, exit=0)
    sys.exit(0)
def stop(signum, frame):
    emit(event="end", status=13, exit=128 + signum)
    sys.exit(128 + signum)
signal.signal(signal.SIGTERM, stop)
emit(event="phase", phase="image", edge="begin", stage="code", total=1000)
sent = 0
while True:
    sent = min(sent + 10, 990)
    emit(event="progress", stage="code", sent=sent, total=1000)
    time.sleep(0.05)
"""


def running(pid):
    """Whether `pid` runs: a zombie nobody reaps (a container's first
    process may not) has ended."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(b")") + 2:].split()[0] != b"Z"


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class Stop(unittest.TestCase):
    """How a fleet ends when its run is cut short, with stand-ins for tkw."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tkw-fleet-stop-")
        self.addCleanup(shutil.rmtree, self.work)
        self.tkw = os.path.join(self.work, "tkw")
        with open(self.tkw, "w") as f:
            f.write("#!%s\n%s" % (sys.executable, FAKE_TKW))
        os.chmod(self.tkw, 0o755)
        self.devices = []
        for name in (b"good0", b"busy1", b"busy\xff2"):
            path = os.path.join(os.fsencode(self.work), name)
            open(path, "w").close()
            self.devices.append(os.fsdecode(path))
        self.out = os.path.join(self.work, "out")

    def start(self, *extra, stdout=None, tkw=None, env=None):
        self.log = open(os.path.join(self.work, "fleet.log"), "w+")
        self.addCleanup(self.log.close)
        fleet = subprocess.Popen([FLEET, "--tkw", tkw or self.tkw, "--out", self.out] +
                                 list(extra) + self.devices,
                                 stdout=stdout or self.log, stderr=self.log,
                                 env=env or clean_env(), stdin=subprocess.DEVNULL, cwd=self.work)
        self.addCleanup(lambda: fleet.poll() is None and fleet.kill())
        return fleet

    def folders(self):
        return [os.path.join(self.out, n) for n in sorted(os.listdir(self.out))
                if os.path.isdir(os.path.join(self.out, n))]

    def busy_running(self):
        # Both busy stand-ins report progress and the good one has ended (only
        # it ends by itself): on a busy machine the three start in any order,
        # and a fleet stopped before the good one ends stops it too.
        def ready():
            if not os.path.isdir(self.out):
                return False
            events = [events_of(f) for f in self.folders()]
            return (sum(any(e["event"] == "progress" for e in ev) for ev in events) == 2
                    and any(ev and ev[-1]["event"] == "end" for ev in events))
        return wait_for(ready, 60)

    def pids(self):
        return [events_of(f)[0]["pid"] for f in self.folders()]

    def check_stopped(self, fleet, exit_code):
        self.assertEqual(fleet.wait(timeout=60), exit_code)
        self.log.seek(0)
        said = self.log.read()
        self.assertNotIn("Traceback", said)
        with open(os.path.join(self.out, "summary.json"), encoding="utf-8") as f:
            summary = json.load(f)
        self.assertEqual(sorted(d["result"] for d in summary["devices"]),
                         ["ok", "stopped", "stopped"], said)
        self.assertEqual((summary["good"], summary["failed"], summary["stopped"]), (1, 0, 2))
        self.assertIn(tkw_events.shown(self.devices[2]), [d["path"] for d in summary["devices"]])
        # Every tkw has ended, and ended its events in its folder.
        self.assertFalse(any(alive(pid) for pid in self.pids()))
        for folder in self.folders():
            self.assertEqual(events_of(folder)[-1]["event"], "end", folder)
        return summary, said

    def test_signals_stop_the_fleet(self):
        for signum in (signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=signum):
                fleet = self.start()
                self.assertTrue(self.busy_running())
                fleet.send_signal(signum)
                self.check_stopped(fleet, 128 + signum)
                shutil.rmtree(self.out)

    def test_a_reader_that_goes_away(self):
        # As `tkw-fleet ... | head -1`.
        fleet = self.start(stdout=subprocess.PIPE)
        fleet.stdout.readline()
        self.assertTrue(self.busy_running())
        fleet.stdout.close()
        self.check_stopped(fleet, 128 + signal.SIGPIPE)

    def test_children_end_with_the_fleet(self):
        fleet = self.start()
        self.assertTrue(self.busy_running())
        pids = self.pids()
        fleet.kill()
        fleet.wait()
        self.assertTrue(wait_for(lambda: not any(alive(pid) for pid in pids), 30))
        for folder in self.folders():
            self.assertEqual(events_of(folder)[-1]["event"], "end", folder)

    def test_configuration_and_a_used_folder(self):
        config = os.path.join(self.work, "bench.cfg")
        with open(config, "w") as f:
            f.write("ATZ\nATI\n")
        self.devices = self.devices[:1]
        fleet = self.start("--config", config)
        self.assertEqual(fleet.wait(timeout=60), 0)
        self.log.seek(0)
        said = self.log.read()
        self.assertIn("configured 4/4", said)
        self.assertIn("configuration: %s" % config, said)
        folder = self.folders()[0]
        self.assertEqual(events_of(folder)[0]["config"], "ATZ\nATI\n")
        with open(os.path.join(self.out, "summary.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["config_file"], config)
        # The same folder again is refused: one run's files never sit beside
        # another's summary.
        fleet = self.start()
        self.assertEqual(fleet.wait(timeout=60), 2)
        self.log.seek(0)
        self.assertIn("is not empty", self.log.read())
        # Without --config and no orv.cfg here, the summary says so.
        shutil.rmtree(self.out)
        fleet = self.start()
        self.assertEqual(fleet.wait(timeout=60), 0)
        self.log.seek(0)
        self.assertIn("configuration: none", self.log.read())
        self.assertIsNone(events_of(self.folders()[0])[0]["config"])

    def test_a_network_port_is_a_device(self):
        # No file to look for: tkw gets the name as it is, and its folder a
        # safe name.
        self.devices = ["rfc2217://good.example:4000"]
        fleet = self.start("--records", os.path.join(self.work, "r.sqlite"))
        self.assertEqual(fleet.wait(timeout=60), 0)
        self.assertEqual([os.path.basename(f) for f in self.folders()],
                         ["rfc2217_good_example_4000"])
        self.assertEqual(events_of(self.folders()[0])[0]["port"], self.devices[0])

    def test_supervisor_without_the_command_line(self):
        # What a face other than the terminal uses: a device with its own
        # name, switches and label, a stop of one, every change handed on.
        changes = []
        records = []

        class Recorder:
            def begin(self, base, pid=None):
                pass

            def end(self, base, events, outcome):
                records.append((base["label"], outcome["result"]))

        fleet = supervisor.Supervisor(self.out, self.tkw, ["/q"], station="bench",
                                      recorder=Recorder(), jobs=1,
                                      follower=lambda row, change, event: changes.append(
                                          (row.name, change)))
        good = fleet.add(self.devices[0], name="bench 1", switches=["/b=11"], label="SN-1")
        busy = fleet.add(self.devices[1], name="bench 2")
        self.assertEqual([r.name for r in fleet.rows], ["bench 1", "bench 2"])
        self.assertTrue(busy.queued)
        self.assertTrue(wait_for(lambda: fleet.pump(0.05) or busy.sent > 0, 60))
        fleet.stop(busy)
        self.assertTrue(wait_for(lambda: fleet.pump(0.05) or not fleet.running(), 60))
        self.assertEqual([(r.result(), r.text()) for r in fleet.rows],
                         [("ok", ""), ("stopped", "stopped")])
        self.assertEqual(events_of(os.path.join(self.out, good.folder))[0]["switches"],
                         ["/b=11", "/p"])
        self.assertEqual(records, [("SN-1", "ok"), (None, "stopped")])
        self.assertEqual([c for c in changes if c[1] != supervisor.EVENT],
                         [("bench 1", supervisor.STARTED), ("bench 2", supervisor.QUEUED),
                          ("bench 1", supervisor.ENDED), ("bench 2", supervisor.STARTED),
                          ("bench 2", supervisor.ENDED)])

    def test_firmware_goes_to_every_tkw(self):
        # Given relative to where the fleet runs, it reaches each tkw (which
        # runs in its device's folder) as an absolute path, and the summary
        # says what was flashed.
        self.devices = self.devices[:1]
        os.mkdir(os.path.join(self.work, "release"))
        fleet = self.start("--firmware", "release")
        self.assertEqual(fleet.wait(timeout=60), 0)
        self.log.seek(0)
        said = self.log.read()
        package = os.path.join(self.work, "release")
        self.assertIn("firmware: STAND-IN V0, code CRC 0x0000, package %s\n" % package, said)
        self.assertEqual(events_of(self.folders()[0])[0]["firmware"]["package"], package)
        with open(os.path.join(self.out, "summary.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["devices"][0]["firmware"]["package"], package)

    def test_firmware_tkw_refuses_stops_the_fleet_before_it_starts(self):
        fleet = self.start("--firmware", "no-such-release", tkw=TKW)
        self.assertEqual(fleet.wait(timeout=60), 2)
        self.log.seek(0)
        self.assertEqual(self.log.read(),
                         "tkw-fleet: tkw: %s: no such firmware package (a folder holding "
                         "manifest.txt)\n" % os.path.join(self.work, "no-such-release"))
        self.assertFalse(os.path.exists(self.out))

    def data_of_its_own(self, **extra):
        """An environment whose data folder (records, spool) is this test's."""
        return clean_env(XDG_DATA_HOME=os.path.join(self.work, "data"), **extra)

    def said(self):
        self.log.seek(0)
        return self.log.read()

    def test_a_target_that_cannot_be_used_is_refused_first(self):
        # One line and exit 2 before any device is touched (no output
        # folder, no tkw run) and before any record is spooled; never the
        # password.
        url = "postgresql://tkw:SECRET@[::1/tkw"
        folder = os.path.join(self.work, "a-folder")
        os.mkdir(folder)
        cases = [
            (["--records", url], {}, "postgresql://tkw:***@[::1/tkw: not a PostgreSQL URL"),
            ([], {"TKW_RECORDS": url}, "postgresql://tkw:***@[::1/tkw: not a PostgreSQL URL"),
            (["--records", folder], {}, "%s: a folder, not a records file" % folder),
        ]
        for options, env, reason in cases:
            with self.subTest(options=options, env=env):
                fleet = self.start(*options, env=self.data_of_its_own(**env))
                self.assertEqual(fleet.wait(timeout=60), 2)
                said = self.said()
                self.assertEqual(len(said.splitlines()), 1, said)
                self.assertTrue(said.startswith("tkw-fleet: " + reason), said)
                self.assertNotIn("SECRET", said)
                self.assertFalse(os.path.exists(self.out))
                self.assertFalse(os.path.exists(os.path.join(self.work, "data", "tkw", "spool")))

    def test_no_password_in_what_the_fleet_says(self):
        # A database away, named with a password in each form a URL takes.
        for url in ("postgresql://tkw:SECRET@127.0.0.1:1/tkw",
                    "postgresql://tkw@127.0.0.1:1/tkw?sslmode=disable&password=SECRET"):
            with self.subTest(url=url):
                self.devices = self.devices[:1]
                fleet = self.start("--records", url, env=self.data_of_its_own())
                self.assertEqual(fleet.wait(timeout=120), 0)
                said = self.said()
                self.assertIn("records in %s\n" % url.replace("SECRET", "***"), said)
                self.assertIn("1 record waits", said)
                self.assertNotIn("SECRET", said)
                shutil.rmtree(self.out)

    def test_a_record_lost_for_good(self):
        # Neither spooled (a file stands where the spool would be) nor
        # delivered (its database is away): said, and the exit code says it.
        data = os.path.join(self.work, "data")
        os.makedirs(os.path.join(data, "tkw"))
        open(os.path.join(data, "tkw", "spool"), "w").close()
        self.devices = self.devices[:1]
        fleet = self.start("--records", "postgresql://tkw@127.0.0.1:1/tkw",
                           env=self.data_of_its_own())
        self.assertEqual(fleet.wait(timeout=120), cli.RECORD_LOST_EXIT)
        said = self.said()
        self.assertNotIn("Traceback", said)
        self.assertIn("the record of %s is lost" % self.devices[0], said)
        with open(os.path.join(self.out, "summary.json"), encoding="utf-8") as f:
            summary = json.load(f)
        self.assertEqual((summary["good"], summary["exit"]), (1, cli.RECORD_LOST_EXIT))

    def test_a_standard_output_that_cannot_be_written(self):
        # /dev/full: one line on stderr and the exit code of an output gone,
        # whether the fleet runs or only says its help.
        for options in (["--help"], []):
            with self.subTest(options=options):
                with open("/dev/full", "w") as full:
                    fleet = self.start(*options, stdout=full, env=self.data_of_its_own())
                    self.assertEqual(fleet.wait(timeout=60), cli.CLOSED_OUTPUT_EXIT)
                self.assertEqual(self.said(),
                                 "tkw-fleet: standard output: No space left on device\n")
                shutil.rmtree(self.out, ignore_errors=True)

    def test_a_hanging_device_source_is_ended_with_the_fleet(self):
        pid_file = os.path.join(self.work, "source.pid")
        self.devices = []
        fleet = self.start("--watch", "--poll", "0.2", "--device-source",
                           "sleep 300 & echo $! > %s; wait" % pid_file,
                           env=self.data_of_its_own())
        self.assertTrue(wait_for(lambda: os.path.exists(pid_file) and
                                 os.path.getsize(pid_file), 60))
        with open(pid_file) as f:
            child = int(f.read())
        fleet.send_signal(signal.SIGINT)
        # Within the time the command would otherwise have had.
        fleet.wait(timeout=sources.SOURCE_SECONDS - 5)
        self.assertNotIn("Traceback", self.said())
        self.assertTrue(wait_for(lambda: not running(child), 30))

    def test_names_that_are_not_text_reach_no_line_raw(self):
        # An output folder, a station, a label and a records file whose
        # names hold control characters and bytes that are not UTF-8: every
        # line the fleet prints has them escaped.
        odd = b"\x1b]0;PWNED\x07\xff"
        self.devices = self.devices[:1]
        self.out = os.fsdecode(os.path.join(os.fsencode(self.work), b"out" + odd))
        records = os.fsdecode(os.path.join(os.fsencode(self.work), b"records" + odd))
        with open(os.path.join(self.work, "fleet.log"), "wb"):
            pass
        fleet = self.start("--plain", "--station", os.fsdecode(b"line" + odd), "--label",
                           "%s=%s" % (self.devices[0], os.fsdecode(b"SN" + odd)),
                           "--records", records, env=self.data_of_its_own())
        fleet.wait(timeout=120)
        with open(self.log.name, "rb") as f:
            said = f.read()
        self.assertNotIn(b"\x1b", said)
        self.assertNotIn(b"\xff", said)
        self.assertNotIn(b"Traceback", said)
        self.assertIn(b"output in %s\n" % tkw_events.shown(self.out).encode(), said)
        self.assertIn(b"records in %s\n" % tkw_events.shown(records).encode(), said)

    def test_a_label_still_being_written(self):
        # The labels file as an operator's scan leaves it midway: the line
        # without its newline gives no label, and the fleet says why.
        labels = os.path.join(self.work, "labels")
        with open(labels, "w") as f:
            f.write("%s=SN-00\n%s=SN-12" % (self.devices[1], self.devices[0]))
        self.devices = self.devices[:1]
        records = os.path.join(self.work, "line.sqlite")
        fleet = self.start("--labels", labels, "--records", records, env=self.data_of_its_own())
        self.assertEqual(fleet.wait(timeout=60), 0)
        self.assertIn("tkw-fleet: --labels %s: its last line has no newline yet and is not "
                      "taken\n" % labels, self.said())
        with store.open_store(records) as st:
            self.assertEqual([r["label"] for r in st.select()], [None])

    def good_devices(self, count):
        self.devices = []
        for i in range(count):
            path = os.path.join(self.work, "good%02d" % i)
            open(path, "w").close()
            self.devices.append(path)

    def most_at_once(self, log):
        with open(log) as f:
            marks = [line.split() for line in f]
        at_once = most = 0
        for mark, _ in marks:
            at_once += 1 if mark == "+" else -1
            most = max(most, at_once)
        return most, sorted(name for mark, name in marks if mark == "+")

    def test_no_more_at_once_than_the_places(self):
        # Seven devices and two places: never more than two run, the others
        # wait (said once each in plain lines) and all are flashed.
        log = os.path.join(self.work, "stand-in.log")
        self.good_devices(7)
        fleet = self.start("--jobs", "2", "--plain", env=clean_env(STAND_IN_LOG=log))
        self.assertEqual(fleet.wait(timeout=120), 0)
        said = self.said()
        self.assertNotIn("Traceback", said)
        self.assertEqual(self.most_at_once(log),
                         (2, sorted(os.path.basename(d) for d in self.devices)))
        waiting = [line for line in said.splitlines() if line.endswith(supervisor.WAITING)]
        self.assertEqual(waiting, ["%s %s" % (d, supervisor.WAITING) for d in self.devices[2:]])
        with open(os.path.join(self.out, "summary.json"), encoding="utf-8") as f:
            summary = json.load(f)
        self.assertEqual((summary["good"], summary["failed"], summary["stopped"]), (7, 0, 0))

    def test_watch_waits_for_a_place_too(self):
        log = os.path.join(self.work, "stand-in.log")
        self.good_devices(4)
        listing = os.path.join(self.work, "devices")
        with open(listing, "w") as f:
            f.write("".join(d + "\n" for d in self.devices))
        devices, self.devices = self.devices, []
        fleet = self.start("--watch", "--poll", "0.2", "--jobs", "1", "--plain",
                           "--device-source", "cat " + listing,
                           env=clean_env(STAND_IN_LOG=log))
        self.assertTrue(wait_for(lambda: os.path.isdir(self.out) and
                                 sum(bool(events_of(f)) and events_of(f)[-1]["event"] == "end"
                                     for f in self.folders()) == 4, 120))
        fleet.send_signal(signal.SIGINT)
        self.assertEqual(fleet.wait(timeout=60), 0)
        self.assertEqual(self.most_at_once(log), (1, sorted(os.path.basename(d)
                                                            for d in devices)))
        self.assertEqual(self.said().count(supervisor.WAITING), 3)

    def test_stopped_with_devices_waiting(self):
        # Ctrl-C while one runs and two wait: those never start (no folder,
        # no tkw, no record: nothing touched their modems) and read
        # "stopped", saying why.
        records = os.path.join(self.work, "line.sqlite")
        self.devices = self.devices[1:] + self.devices[:1]
        fleet = self.start("--jobs", "1", "--records", records, env=self.data_of_its_own())
        self.assertTrue(wait_for(lambda: os.path.isdir(self.out) and self.folders() and
                                 any(e["event"] == "progress"
                                     for e in events_of(self.folders()[0])), 60))
        fleet.send_signal(signal.SIGINT)
        self.assertEqual(fleet.wait(timeout=60), 128 + signal.SIGINT)
        self.assertNotIn("Traceback", self.said())
        with open(os.path.join(self.out, "summary.json"), encoding="utf-8") as f:
            summary = json.load(f)
        self.assertEqual((summary["good"], summary["failed"], summary["stopped"]), (0, 0, 3))
        devices = {d["path"]: d for d in summary["devices"]}
        self.assertTrue(devices[self.devices[0]]["message"].startswith("stopped"))
        for path in self.devices[1:]:
            path = tkw_events.shown(path)
            self.assertEqual((devices[path]["result"], devices[path]["message"],
                              devices[path]["exit"]), ("stopped", supervisor.NOT_STARTED, None))
        self.assertEqual(len(self.folders()), 1)
        with store.open_store(records) as st:
            self.assertEqual([r["device"] for r in st.select()], [self.devices[0]])

    def test_what_is_no_tkw_and_a_folder_that_fails(self):
        # A device whose folder cannot be made is a failed row with the
        # reason, as is a tkw that says nothing.
        self.devices = ["/no/such/" + "x" * 300, self.devices[0]]
        fleet = self.start(tkw="/bin/false")
        self.assertEqual(fleet.wait(timeout=60), 1)
        self.log.seek(0)
        said = self.log.read()
        self.assertNotIn("Traceback", said)
        with open(os.path.join(self.out, "summary.json"), encoding="utf-8") as f:
            messages = sorted(d["message"] for d in json.load(f)["devices"])
        self.assertIn("File name too long", messages[0])
        self.assertEqual(messages[1], "tkw ended with exit code 1 and no events")


if __name__ == "__main__":
    unittest.main()
