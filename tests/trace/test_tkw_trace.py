#!/usr/bin/env python3
"""tkw-trace against line traces of real runs of tkw on the fast clock.

Each trace is made by the tkw under test (TKW_BINARY) and read by the build
tree's tkw-trace (TKW_TRACE_PROGRAM), as a user would run them.
"""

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

ORV_CFG = "ATZ\nATI\n"

# name: (machine configuration, switches, orv.cfg, phase of the first
# anomaly, what the anomaly says, final status)
RUNS = {
    "success-57600": ({}, ["/q"], ORV_CFG, None, None, 20),
    "success-115200": ({}, ["/q", "/b=11"], None, None, None, 20),
    "silent": ({"TKW_MODEM_FAULT": "silent"}, ["/q"], None,
               "loader: ready answer", "no ready answer", 15),
    "bad-echo": ({"TKW_MODEM_FAULT": "bad-echo"}, ["/q"], None,
                 "loader: probe and echo", "wrong echo: A3", 15),
    "xoff-stall": ({"TKW_MODEM_FAULT": "xoff-stall"}, ["/q"], None,
                   "code", "XOFF and no XON", 13),
    "stray-byte": ({"TKW_MODEM_FAULT": "stray-byte"}, ["/q"], None,
                   "code", "byte 3F from the modem while the code was being sent", 32),
    # A flipped loader byte: the modem's line checksum fails mid-stream.
    "noisy": ({"TKW_LINE_NOISE": "flip:1/256,drop:1/1024,insert:1/4096,dir:both,range:1000-50000,seed:42"},
              ["/q"], None, "loader", "byte 18 from the modem while the loader was being sent", 24),
    # An extra byte after the probe's echo, still at 9,600 bit/s when the PC
    # is back at its own rate: read garbled as the first identification byte.
    "rate-mismatch": ({"TKW_LINE_NOISE": "insert:1/1,dir:in,range:1-1,seed:1"}, ["/q"], None,
                      "loader: identification", "platform identifier 5", 16),
    # A USB adapter's default 16 ms latency timer holds the echo back until
    # the identification has come, at the PC's own rate, to an adapter still
    # at 9,600 bit/s.
    "adapter-16ms": ({"TKW_ADAPTER": "latency:16"}, ["/q", "/b=11"], None,
                     "loader: identification", "platform identifier 255", 16),
}

# Every fault of the simulated modem: the status the summary implies must be
# the one tkw itself ended with, and the anomaly must lie in this phase.
FAULTS = {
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
    "config-silent": None,
}
for _fault in FAULTS:
    RUNS.setdefault("fault-" + _fault, ({"TKW_MODEM_FAULT": _fault}, ["/q"], None, None, None, None))

_made = {}
_workdir = None


def workdir():
    global _workdir
    if _workdir is None:
        _workdir = tempfile.mkdtemp(prefix="tkw-trace-test-")
    return _workdir


def make_trace(name):
    """Runs tkw once for `name` and returns (trace path, tkw's exit code)."""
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
    result = subprocess.run([TKW] + switches, cwd=directory, env=env, stdin=subprocess.DEVNULL,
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
                expected_exit = 0 if status == 20 else status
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
                self.assertIn("317,206 bytes", code)
                use = float(code.split("line use ")[1].split(" %")[0])
                # The PC keeps its line busy apart from the modem's pauses.
                self.assertGreater(use, 95.0)
                self.assertLessEqual(use, 100.0)
                self.assertRegex(code, r"XOFF pauses: [1-9]")

    def test_line_faults_are_reported(self):
        trace, _ = make_trace("noisy")
        faults = section(summary_of(trace), "line faults")
        self.assertIn("noise faults: 1 (1 flip PC>)", faults)
        self.assertIn("PC> flip 06 26", faults)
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
        for fault, phase in FAULTS.items():
            with self.subTest(fault=fault):
                trace, exit_code = make_trace("fault-" + fault)
                text = summary_of(trace)
                self.assertIn("(exit code %d)" % exit_code, section(text, "final status"), text)
                first = section(text, "first anomaly")
                if phase is None:
                    self.assertEqual(first, "first anomaly: none", text)
                else:
                    self.assertIn("in %s:" % phase, first, text)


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
        self.assertIn("final status: 32,", result.stdout)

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
        for name, transform, status, note in (("rate-mismatch", refusal, 16, "refusal byte 00"),
                                              ("stray-byte", ring, 32, "%d bytes from the PC after that")):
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
        def last_byte_from_modem(old, new):
            def transform(lines):
                i = max(i for i, line in enumerate(lines) if line.split()[2:5] == ["PC<", "57600", old])
                words = lines[i].split()
                return lines[:i] + [" ".join(words[:4] + [new, "-"]) + "\n"] + lines[i + 1:]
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
                result = run_tool(self.variant(name, last_byte_from_modem(old, new)))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(section(result.stdout, "final status"), "final status: " + final, result.stdout)

    def test_cut_traces(self):
        # A trace read while tkw still writes it, or cut by a full disk.
        trace, _ = make_trace("success-57600")
        with open(trace) as f:
            lines = f.readlines()
        for count, state in ((3, "final status: unknown"), (16, "the trace ends early, before the PC gave up"), (4000, "no verdict after the last byte of the loader")):
            with self.subTest(lines=count):
                path = os.path.join(workdir(), "cut-%d.trace" % count)
                with open(path, "w") as f:
                    f.writelines(lines[:count])
                result = run_tool(path)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(state, result.stdout)

    def test_errors(self):
        result = run_tool(os.path.join(workdir(), "no-such.trace"))
        self.assertEqual(result.returncode, 2)
        self.assertIn("tkw-trace:", result.stderr)
        self.assertEqual(result.stdout, "")
        trace, _ = make_trace("silent")
        result = run_tool(trace, "--from", "5", "--to", "1", "--svg", os.path.join(workdir(), "x.svg"))
        self.assertEqual(result.returncode, 2)
        self.assertFalse(os.path.exists(os.path.join(workdir(), "x.svg")))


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
    if not TKW or not TOOL:
        sys.exit("set TKW_BINARY and TKW_TRACE_PROGRAM (ctest does)")
    unittest.main()
