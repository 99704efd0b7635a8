#!/usr/bin/env python3
"""tkw-trace against line traces of real runs of tkw on the fast clock.

Each trace is made by the tkw under test (TKW_BINARY) and read by the build
tree's tkw-trace (TKW_TRACE_PROGRAM), as a user would run them. The same
runs write their event stream, and the two readings of the line are held
against each other. The protocol's facts (statuses, the modem's faults and
their outcomes) come from the build tree's catalogue (TKW_CATALOGUE).
"""

import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

TKW = os.environ.get("TKW_BINARY", "")
TOOL = os.environ.get("TKW_TRACE_PROGRAM", "")
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CATALOGUE = os.environ.get("TKW_CATALOGUE", "")
if not TKW or not TOOL or not CATALOGUE:
    sys.exit("set TKW_BINARY, TKW_TRACE_PROGRAM and TKW_CATALOGUE (ctest does)")
_spec = importlib.util.spec_from_file_location("tkw_catalogue", CATALOGUE)
catalogue = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(catalogue)
STATUS = catalogue.STATUS
SUCCESS = STATUS["Success"]

ORV_CFG = "ATZ\nATI\n"

# name: (machine configuration, switches, orv.cfg, phase of the first
# anomaly, what the anomaly says, final status)
RUNS = {
    "success-57600": ({}, ["/q"], ORV_CFG, None, None, SUCCESS),
    "success-115200": ({}, ["/q", "/b=11"], None, None, None, SUCCESS),
    "silent": ({"TKW_MODEM_FAULT": "silent"}, ["/q"], None,
               "loader: ready answer", "no ready answer", catalogue.FAULTS["silent"]["status"]),
    "bad-echo": ({"TKW_MODEM_FAULT": "bad-echo"}, ["/q"], None,
                 "loader: probe and echo", "wrong echo: A3",
                 catalogue.FAULTS["bad-echo"]["status"]),
    "xoff-stall": ({"TKW_MODEM_FAULT": "xoff-stall"}, ["/q"], None,
                   "code", "XOFF and no XON", catalogue.FAULTS["xoff-stall"]["status"]),
    "stray-byte": ({"TKW_MODEM_FAULT": "stray-byte"}, ["/q"], None,
                   "code", "byte 3F from the modem while the code was being sent",
                   catalogue.FAULTS["stray-byte"]["status"]),
    # A flipped loader byte: the modem's line checksum fails mid-stream.
    "noisy": ({"TKW_LINE_NOISE": "flip:1/256,drop:1/1024,insert:1/4096,dir:both,range:1000-50000,seed:42"},
              ["/q"], None, "loader", "byte 18 from the modem while the loader was being sent",
              STATUS["BadLineChecksum"]),
    # An extra byte after the probe's echo, still at 9,600 bit/s when the PC
    # is back at its own rate: read garbled as the first identification byte.
    "rate-mismatch": ({"TKW_LINE_NOISE": "insert:1/1,dir:in,range:1-1,seed:1"}, ["/q"], None,
                      "loader: identification", "platform identifier 5",
                      STATUS["PlatformNotCompatible"]),
    # A USB adapter's default 16 ms latency timer holds the echo back until
    # the identification has come, at the PC's own rate, to an adapter still
    # at 9,600 bit/s.
    "adapter-16ms": ({"TKW_ADAPTER": "latency:16"}, ["/q", "/b=11"], None,
                     "loader: identification", "platform identifier 255",
                     STATUS["PlatformNotCompatible"]),
}

# Every fault of the simulated modem (the catalogue's): the status the
# summary implies must be the one tkw itself ended with, and the anomaly must
# lie in this phase of tkw-trace's.
FAULT_PHASES = {
    "silent": "loader: ready answer",
    "no-echo": "loader: probe and echo",
    "bad-echo": "loader: probe and echo",
    "platform": "loader: identification",
    "country": "loader: identification",
    "erase-error": "loader: erase reports",
    "no-erase-report": "loader: erase reports",
    "line-checksum": "code",
    "write-error": "code",
    "voltage": "code: erase reports",
    "stray-byte": "code",
    "xoff-stall": "code",
    "no-verdict": "code",
    "bad-crc": "code: verdict",
    "loader-bad-crc": "loader: verdict",
    "no-restart": "code: ready answer",
    "noise": None,
    "config-silent": "orv.cfg line 1",
}
assert set(FAULT_PHASES) == set(catalogue.FAULTS), "a phase for every fault of the catalogue"
# A modem that never answers its commands: an anomaly that implies no status
# (tkw's exit code stays the download's).
RUNS["fault-config-silent"] = ({"TKW_MODEM_FAULT": "config-silent"}, ["/q"], ORV_CFG,
                               "orv.cfg line 1", "no reply to 'ATZ' from the modem", SUCCESS)
for _fault in catalogue.FAULTS:
    RUNS.setdefault("fault-" + _fault, ({"TKW_MODEM_FAULT": _fault}, ["/q"], None, None, None, None))

_made = {}
_workdir = None


def image_size(hex_name):
    """The bytes the PC sends for one of its images: every record of the
    shipped Intel HEX file as it stands, colon aside."""
    with open(os.path.join(SOURCE_DIR, "payload", hex_name)) as f:
        return sum((len(line.strip()) - 1) // 2 for line in f if line.startswith(":"))


def noise_lines(trace):
    """What the line's noise did, as the trace itself records it."""
    with open(trace) as f:
        return [line.split(" noise ", 1)[1].strip() for line in f if " noise " in line]


def workdir():
    global _workdir
    if _workdir is None:
        _workdir = tempfile.mkdtemp(prefix="tkw-trace-test-")
    return _workdir


def make_trace(name):
    """Runs tkw once for `name` and returns (trace path, tkw's exit code); its
    event stream is events.jsonl beside the trace."""
    if name in _made:
        return _made[name]
    env_extra, switches, cfg, _, _, _ = RUNS[name]
    directory = os.path.join(workdir(), name)
    os.makedirs(directory)
    if cfg is not None:
        with open(os.path.join(directory, "orv.cfg"), "w") as f:
            f.write(cfg)
    trace = os.path.join(directory, "line.trace")
    env = {k: v for k, v in os.environ.items() if not k.startswith("TKW_")}
    env.update(env_extra)
    env["TKW_CLOCK"] = "fast"
    env["TKW_TRACE"] = trace
    events = os.path.join(directory, "events.jsonl")
    result = subprocess.run([TKW, "--events=" + events] + switches, cwd=directory, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=240)
    _made[name] = (trace, result.returncode)
    return _made[name]


_summaries = {}


def run_tool(*args):
    return subprocess.run([TOOL] + list(args), capture_output=True, text=True, timeout=240)


def summary_of(trace):
    """tkw-trace's summary of a trace that does not change, read once."""
    if trace not in _summaries:
        result = run_tool(trace)
        if result.returncode != 0:
            raise AssertionError("tkw-trace %s: exit %d: %s" % (trace, result.returncode, result.stderr))
        _summaries[trace] = result.stdout
    return _summaries[trace]


def section(text, heading):
    """The lines of the summary from `heading` up to the next empty line."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith(heading):
            out = []
            for rest in lines[i:]:
                if not rest.strip():
                    break
                out.append(rest)
            return "\n".join(out)
    return ""


# How tkw-trace's phases map onto the event stream's: the one place that
# names both vocabularies. tkw-trace cuts a stage's handshake into its steps
# and names the image by its stage alone; the event stream has one phase for
# the handshake. The wait for the modem's restart after the code's verdict
# is a phase of tkw-trace's only: the event stream's configuration phase
# begins with the PC's first command, as tkw-trace's first orv.cfg line does.
LOOKING, ERASING, IMAGE, VERDICT, RESET, CONFIG = catalogue.PHASES
HANDSHAKE_STEPS = ("entry sequence", "ready answer", "probe and echo", "identification",
                   "stage selector")


def event_phase(trace_phase):
    """(stage, event phase) for one of tkw-trace's phase names; None for one
    the event stream has no phase for."""
    if trace_phase in catalogue.STAGES:
        return trace_phase, IMAGE
    stage, _, step = trace_phase.partition(": ")
    if stage in catalogue.STAGES:
        if step in HANDSHAKE_STEPS:
            return stage, LOOKING
        return stage, {"erase reports": ERASING, "verdict": VERDICT}[step]
    if trace_phase == "reset pause":
        return "", RESET
    if trace_phase.startswith("orv.cfg line "):
        return "", CONFIG
    if trace_phase in ("modem restart before orv.cfg", "before the entry sequence"):
        return None
    raise AssertionError("a phase of tkw-trace's with no mapping: %r" % trace_phase)


def trace_reading(text):
    """The (stage, phase) sequence and the final status tkw-trace reads."""
    sequence = []
    for line in section(text, "phases").splitlines()[1:]:
        if not line.startswith("  ") or line.startswith("      "):
            continue  # a phase's notes
        mapped = event_phase(line[2:34].rstrip())
        if mapped is not None and (not sequence or sequence[-1] != mapped):
            sequence.append(mapped)
    found = re.search(r"^final status: (-?\d+),", text, re.M)
    return sequence, int(found.group(1)) if found else None


# Where tkw-trace reads a run otherwise than its event stream, and tkw-trace is
# the one that is wrong: the fault, and the event phases missing at the end
# of tkw-trace's reading. Once tkw-trace reads it right, the entry goes.
TRACE_MISREADINGS = {
    # Every byte of the code went out and no verdict came: the PC waited for
    # one (the events' verdict phase, ended by the PC's own limit), but
    # tkw-trace opens its verdict phase only with a byte from the modem and
    # reads the run as ending in the code's sending.
    "no-verdict": [(catalogue.STAGES[1], VERDICT)],
}


def events_reading(path):
    """The (stage, phase) sequence and the final status of an event stream."""
    with open(path, encoding="utf-8") as f:
        events = [json.loads(line) for line in f]
    sequence = [(e.get("stage", ""), e["phase"]) for e in events
                if e["event"] == "phase" and e["edge"] == "begin"]
    ends = [e for e in events if e["event"] == "end"]
    return sequence, ends[-1]["status"] if ends else None


class Summaries(unittest.TestCase):
    """Each run's summary names the phase and anomaly, and the status tkw ended with."""

    def test_each_run(self):
        for name, (_, _, _, phase, anomaly, status) in RUNS.items():
            if status is None:
                continue
            with self.subTest(run=name):
                trace, exit_code = make_trace(name)
                text = summary_of(trace)
                first = section(text, "first anomaly")
                if anomaly is None:
                    self.assertEqual(first, "first anomaly: none", text)
                else:
                    self.assertIn("in %s:" % phase, first, text)
                    self.assertIn(anomaly, first, text)
                expected_exit = catalogue.EXIT_CODES[status]
                self.assertEqual(exit_code, expected_exit, "tkw itself ended otherwise")
                self.assertIn("final status: %d," % status, text)
                self.assertIn("(exit code %d)" % expected_exit, text)

    def test_whole_download_names_every_phase_in_order(self):
        trace, _ = make_trace("success-57600")
        text = summary_of(trace)
        phases = section(text, "phases")
        order = ["loader: entry sequence", "loader: ready answer", "loader: probe and echo",
                 "loader: identification", "loader: stage selector", "loader: erase reports",
                 "  loader ", "loader: verdict", "reset pause", "code: entry sequence",
                 "code: erase reports", "  code ", "code: verdict", "orv.cfg line 1", "orv.cfg line 2"]
        positions = [phases.find(p) for p in order]
        self.assertNotIn(-1, positions, phases)
        self.assertEqual(positions, sorted(positions), phases)
        self.assertIn("sent 'ATI\\r'", phases)
        self.assertIn("reply 'ATI\\r\\r\\n", phases)

    def test_line_use_and_pauses_while_sending(self):
        for name, rate in (("success-57600", "57,600"), ("success-115200", "115,200")):
            with self.subTest(run=name):
                trace, _ = make_trace(name)
                text = summary_of(trace)
                code = section(text, "sending the code")
                self.assertIn("sending the code at %s bit/s" % rate, code)
                self.assertIn("{:,} bytes".format(image_size("code.hex")), code)
                use = float(code.split("line use ")[1].split(" %")[0])
                # The PC keeps its line busy apart from the modem's pauses.
                self.assertGreater(use, 95.0)
                self.assertLessEqual(use, 100.0)
                self.assertRegex(code, r"XOFF pauses: [1-9]")

    def test_line_faults_are_reported(self):
        trace, _ = make_trace("noisy")
        faults = section(summary_of(trace), "line faults")
        noise = noise_lines(trace)
        # This seed flips one byte the PC sends and nothing else.
        self.assertEqual(len(noise), 1, noise)
        self.assertRegex(noise[0], r"^PC> flip [0-9A-F]{2} [0-9A-F]{2}$")
        self.assertIn("noise faults: 1 (1 flip PC>)", faults)
        self.assertIn(noise[0], faults)
        trace, _ = make_trace("rate-mismatch")
        faults = section(summary_of(trace), "line faults")
        self.assertIn("garbled bytes (rate mismatch): 1", faults)
        self.assertIn("40 sent at 9600 bit/s read as 00 at 57600 bit/s", faults)


    def test_adapter_packets_are_reported(self):
        trace, _ = make_trace("adapter-16ms")
        faults = section(summary_of(trace), "line faults")
        self.assertIn("USB adapter: 2 packets toward the PC (0 full, 2 by the latency timer), 6 bytes, largest 5",
                      faults)
        self.assertNotIn("unknown kind", faults)


class Faults(unittest.TestCase):
    """The whole catalogue of the simulated modem's faults, against tkw's own exit codes."""

    def test_each_fault(self):
        for fault, phase in FAULT_PHASES.items():
            with self.subTest(fault=fault):
                trace, exit_code = make_trace("fault-" + fault)
                self.assertEqual(exit_code, catalogue.FAULTS[fault]["exit_code"])
                text = summary_of(trace)
                self.assertIn("(exit code %d)" % exit_code, section(text, "final status"), text)
                first = section(text, "first anomaly")
                if phase is None:
                    self.assertEqual(first, "first anomaly: none", text)
                else:
                    self.assertIn("in %s:" % phase, first, text)

    def test_trace_and_events_read_the_same(self):
        # The same runs as above, and a good one with an orv.cfg: tkw-trace's
        # phases and final status equal those of the event stream tkw wrote
        # as it ran.
        for fault in [catalogue.NO_FAULT] + list(catalogue.FAULTS):
            with self.subTest(fault=fault):
                trace, _ = make_trace("success-57600" if fault == catalogue.NO_FAULT
                                      else "fault-" + fault)
                phases, status = events_reading(os.path.join(os.path.dirname(trace),
                                                             "events.jsonl"))
                self.assertIsNotNone(status, "no end event")
                read_phases, read_status = trace_reading(summary_of(trace))
                self.assertEqual(read_phases + TRACE_MISREADINGS.get(fault, []), phases)
                self.assertEqual(read_status, status)


class Parsing(unittest.TestCase):
    """Traces the tool has not seen yet: new kinds of line, a tail that is not cut."""

    def variant(self, name, transform):
        trace, _ = make_trace(name)
        with open(trace) as f:
            lines = f.readlines()
        path = os.path.join(workdir(), "%s-%d.trace" % (name, len(os.listdir(workdir()))))
        with open(path, "w") as f:
            f.writelines(transform(lines))
        return path

    def test_unknown_kinds_and_unreadable_lines_are_counted(self):
        def add_lines(lines):
            out = []
            for i, line in enumerate(lines):
                out.append(line)
                if i % 50 == 7:
                    time = line.split()[0]
                    out.append("%s COM2 packet 64 1A 2B\n" % time)
            out.insert(20, "garbage\n")
            out.insert(30, "x.y COM2 PC> 57600 41 'A'\n")
            return out
        path = self.variant("stray-byte", add_lines)
        result = run_tool(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"lines of an unknown kind 'packet': \d+, first at line \d+")
        self.assertIn("unreadable lines: 2", result.stdout)
        self.assertIn("final status: %d," % catalogue.FAULTS["stray-byte"]["status"], result.stdout)

    def test_tail_shifted_out_after_the_end_changes_nothing(self):
        # The bytes the PC's UART still held when the program ended: the
        # refusal after a refused identification, the rest of the transmit
        # ring after a stray byte.
        def refusal(lines):
            time = float(lines[-1].split()[0]) + 0.0002
            return lines + ["%.9f COM2 PC> 57600 00 -\n" % time]

        def ring(lines):
            time = float(lines[-1].split()[0])
            return lines + ["%.9f COM2 PC> 57600 %02X -\n" % (time + 0.000173612 * (i + 1), i)
                            for i in range(10)]
        def shifted_out(text):
            # What the PC's UART shifted out after the program ended is in
            # tkw's own trace already; the transform adds to it.
            found = re.search(r"(\d+) bytes from the PC after that", text)
            return int(found.group(1)) if found else 0
        for name, transform, status, note in (
                ("rate-mismatch", refusal, STATUS["PlatformNotCompatible"], "refusal byte 00"),
                ("stray-byte", ring, catalogue.FAULTS["stray-byte"]["status"],
                 "%d bytes from the PC after that")):
            with self.subTest(run=name):
                plain, _ = make_trace(name)
                before = summary_of(plain)
                if "%d" in note:
                    note = note % (shifted_out(before) + 10)
                after = run_tool(self.variant(name, transform)).stdout
                self.assertIn("final status: %d," % status, after)
                self.assertEqual(section(before, "first anomaly").splitlines()[:2],
                                 section(after, "first anomaly").splitlines()[:2])
                self.assertIn(note, after)

    def test_status_from_a_modem_byte_reads_as_tkw_prints_it(self):
        # tkw takes the modem's erase report and its verdict as a signed
        # byte and prints that status's own message, whatever the byte.
        def last_byte_from_modem(old, new, final):
            # tkw's end line says what tkw made of the new byte.
            status, exit_code = re.match(r"(-?\d+),.*\(exit code (\d+)\)$", final).groups()
            def transform(lines):
                i = max(i for i, line in enumerate(lines) if line.split()[2:5] == ["PC<", "57600", old])
                words = lines[i].split()
                end = re.sub(r"status \S+ exit \S+$", "status %s exit %s" % (status, exit_code), lines[-1])
                return lines[:i] + [" ".join(words[:4] + [new, "-"]) + "\n"] + lines[i + 1:-1] + [end]
            return transform
        for name, old, new, final in (
                ("fault-erase-error", "1B", "1B", '27, "ERROR(27) Modem reports block erase error" (exit code 27)'),
                ("fault-erase-error", "1B", "E2",
                 '-30, the byte the modem sent, as the status: "ERROR(31) Unknown message encountered" (exit code 226)'),
                ("fault-loader-bad-crc", "19", "1E",
                 '30, the byte the modem sent, as the status: "ERROR(30) Modem code is corrupted" (exit code 30)'),
                ("fault-loader-bad-crc", "19", "16",
                 '22, the byte the modem sent, as the status: "Erasure complete!" (exit code 22)')):
            with self.subTest(run=name, byte=new):
                result = run_tool(self.variant(name, last_byte_from_modem(old, new, final)))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(section(result.stdout, "final status"), "final status: " + final, result.stdout)

    def test_cut_traces(self):
        # A run killed, a trace read while tkw still writes it, a copy cut
        # short: without tkw's end line, silence after the last byte implies
        # nothing.
        trace, _ = make_trace("success-57600")
        with open(trace) as f:
            lines = f.readlines()
        self.assertRegex(lines[-1], r"^\d+\.\d{9} - end status %d exit 0$" % SUCCESS)
        none = "final status: none follows from the trace: it ends at line %s, "
        for count, says in (
                (3, none % "3"),
                (16, none % "16"),
                # Mid-loader: it read "no verdict", status 13.
                (4000, none % "4,000" + "%s, in loader, without tkw's end line"),
                # In the configuration: it read success.
                (len(lines) - 1, none % format(len(lines) - 1, ","))):
            with self.subTest(lines=count):
                path = os.path.join(workdir(), "cut-%d.trace" % count)
                with open(path, "w") as f:
                    f.writelines(lines[:count])
                result = run_tool(path)
                self.assertEqual(result.returncode, 0, result.stderr)
                final = section(result.stdout, "final status")
                if "%s" in says:
                    self.assertRegex(final, re.escape(says).replace("%s", r"[\d.]+ s"), result.stdout)
                else:
                    self.assertTrue(final.startswith(says), result.stdout)
                self.assertIn("without tkw's end line: it was cut short", section(result.stdout, "first anomaly"))

    def test_end_line_decides_what_silence_means(self):
        # The same line traffic reads as a stalled modem with tkw's end line,
        # as nothing without it, and as a run ended from outside when tkw
        # ended with another exit code.
        stalled = catalogue.FAULTS["xoff-stall"]["status"]
        def without_end(lines):
            return lines[:-1]
        def killed(lines):
            return lines[:-1] + [re.sub(r"exit \d+$", "exit 143", lines[-1])]
        for transform, says in (
                (lambda lines: lines, "final status: %d," % stalled),
                (without_end, "final status: none follows from the trace: it ends at line"),
                (killed, "final status: none follows from the line: tkw ended at")):
            with self.subTest(says=says):
                result = run_tool(self.variant("xoff-stall", transform))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(says, section(result.stdout, "final status"), result.stdout)
        # A status the modem's own byte gave stands, with the cut said.
        result = run_tool(self.variant("stray-byte", without_end))
        final = section(result.stdout, "final status")
        self.assertIn("final status: %d," % catalogue.FAULTS["stray-byte"]["status"], final)
        self.assertIn("without tkw's end line", final)

    def test_errors(self):
        result = run_tool(os.path.join(workdir(), "no-such.trace"))
        self.assertEqual(result.returncode, 2)
        self.assertIn("tkw-trace:", result.stderr)
        self.assertEqual(result.stdout, "")
        trace, _ = make_trace("silent")
        result = run_tool(trace, "--from", "5", "--to", "1", "--svg", os.path.join(workdir(), "x.svg"))
        self.assertEqual(result.returncode, 2)
        self.assertFalse(os.path.exists(os.path.join(workdir(), "x.svg")))

    def test_not_a_trace(self):
        for name, text in (("empty", ""), ("prose", "Dear technician,\nthe 0.5 modems\n" * 19),
                           ("events", '{"event": "start", "t": 0.0}\n')):
            with self.subTest(file=name):
                path = os.path.join(workdir(), "%s.txt" % name)
                with open(path, "w") as f:
                    f.write(text)
                result = run_tool(path)
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertEqual(result.stdout, "")
                self.assertRegex(result.stderr, r"^tkw-trace: .*(empty|no line of a tkw line trace)")

    def test_window(self):
        trace, _ = make_trace("stray-byte")
        svg = os.path.join(workdir(), "window.svg")
        for args, says in ((("--from", "nan"), "'nan' is not a number of seconds"),
                           (("--to", "inf"), "'inf' is not a number of seconds"),
                           (("--from=-inf",), "'-inf' is not a number of seconds"),
                           (("--from", "1000"), "--from 1000 is outside the trace, which runs from"),
                           (("--to=-1",), "--to -1 is outside the trace")):
            with self.subTest(args=args):
                result = run_tool(trace, "--svg", svg, *args)
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertIn(says, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertFalse(os.path.exists(svg))

    def test_summary_without_matplotlib(self):
        hidden = os.path.join(workdir(), "no-matplotlib")
        os.makedirs(os.path.join(hidden, "matplotlib"), exist_ok=True)
        with open(os.path.join(hidden, "matplotlib", "__init__.py"), "w") as f:
            f.write("raise ImportError('hidden by the test')\n")
        trace, _ = make_trace("stray-byte")
        png = os.path.join(workdir(), "hidden.png")
        env = dict(os.environ, PYTHONPATH=hidden)
        plain = subprocess.run([TOOL, trace], capture_output=True, text=True, env=env, timeout=240)
        self.assertEqual((plain.returncode, plain.stderr), (0, ""))
        self.assertEqual(plain.stdout, summary_of(trace))
        drawn = subprocess.run([TOOL, trace, "--png", png], capture_output=True, text=True, env=env, timeout=240)
        self.assertEqual(drawn.returncode, 2)
        self.assertEqual(drawn.stdout, summary_of(trace))
        self.assertIn("python3-matplotlib", drawn.stderr)
        self.assertNotIn("Traceback", drawn.stderr)
        self.assertFalse(os.path.exists(png))


def svg_texts(path):
    texts = []
    for element in ElementTree.parse(path).iter():
        if element.tag.endswith("text"):
            texts.append("".join(element.itertext()))
    return texts


class Pictures(unittest.TestCase):
    """The timeline is drawn, its phase labels are text, and a zoom shows its own range."""

    def test_whole_download_and_zoom(self):
        trace, _ = make_trace("stray-byte")
        whole = os.path.join(workdir(), "whole.svg")
        zoom = os.path.join(workdir(), "zoom.svg")
        png = os.path.join(workdir(), "whole.png")
        result = run_tool(trace, "--svg", whole, "--png", png)
        self.assertEqual(result.returncode, 0, result.stderr)
        texts = svg_texts(whole)
        for label in ("loader: entry sequence", "loader: probe and echo", "loader: erase reports",
                      "loader", "loader: verdict", "reset pause", "code: identification", "code"):
            self.assertIn(label, texts)
        self.assertTrue(any(t.startswith("first anomaly at ") and "byte 3F" in t for t in texts), texts)
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

        result = run_tool(trace, "--svg", zoom, "--from", "0.6", "--to", "0.9")
        self.assertEqual(result.returncode, 0, result.stderr)
        texts = svg_texts(zoom)
        for label in ("loader: entry sequence", "loader: probe and echo", "loader: identification"):
            self.assertIn(label, texts)
        self.assertNotIn("code: identification", texts)
        self.assertNotIn("reset pause", texts)
        # A zoom this close writes the bytes themselves.
        self.assertTrue(any(t.startswith("A5 5A C3") for t in texts), texts)
        self.assertIn("19,200", texts)


def tearDownModule():
    if _workdir is not None:
        shutil.rmtree(_workdir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
