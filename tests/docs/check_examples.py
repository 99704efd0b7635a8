#!/usr/bin/env python3
"""Runs the examples of the README and the pages under doc/ that finish in
seconds, and fails where what a page shows is not what the program prints.

A page is read as a newcomer reads it: each example below names its page and
the command as the page writes it, and says where the page shows the output
(the lines after the command in its block, the next block, or a line quoted
in the text). Both are found in the page by their text, so a page needs no
markup; an example whose command or output is no longer on its page fails
too, so that neither side can move alone. The output is compared whole
(FOLLOWING, NEXT_BLOCK), as one line or lines of what was printed (LINE), as
the last lines (TAIL), with `...` lines standing for lines left out
(SHORTENED), or as a part of it (PART). Only what must differ from run to run
is made equal on both sides first: the work folder's path, a record's id, a
pseudo-terminal's number, a dated folder's name.

What is run is the command as written, in a folder of its own where
build/release, tools/, python/, generators/ and examples/ lead to the tree's, with the build's
programs first on PATH (the pages' `tkw` is the installed one), a home of its
own and no TKW_* variable; /tmp/ in a command is a folder inside it. Where
the page's command cannot run here as it is (a real device, the real clock),
`run` says what runs in its place, in plain sight. The slow examples (the real
clock, DOSBox, QEMU, Bochs, the benchmarks) are not here; but on every page,
slow or not, a program of the tree that a command runs (tools/, python/,
generators/, bench/, fuzz/, ./) must be there and executable, and no blank line may split a table.

    check_examples.py SOURCE_DIR BUILD_DIR [BOOT_IMAGE]
"""

import difflib
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

FOLLOWING = "the lines after the command, to a blank line or the next $ line"
NEXT_BLOCK = "the next block of the page"
EXACT, LINE, TAIL, SHORTENED, PART = "exact", "line", "tail", "shortened", "part"
SECONDS = 180  # for one command; generous, for a busy machine

# The pages' own home; the work folder's home reads as it, and the work
# folder's path is taken out of what is printed, so that a path inside it
# reads as the page's (/tmp/pkg240, /dev/ttyUSB1).
HOME_SHOWN = "/home/line"


class Example:
    def __init__(self, page, command=None, shows=None, run=None, exit=0, before=(),
                 setup=None, match=EXACT, after=None, normalise=(), closed_stdout=False,
                 background_lines=0, then=None):
        self.page = page
        self.command = command      # as the page writes it, or None for a quoted message
        self.shows = shows          # FOLLOWING, NEXT_BLOCK, or a text of the page
        self.run = run or command   # what runs, where the page's command cannot
        self.exit = exit
        self.before = before        # commands of the page run first, in order (any exit)
        self.setup = setup          # shell run first, the test's own (not the page's)
        self.match = match
        self.after = after          # NEXT_BLOCK: the block after the line holding this text
        self.normalise = normalise  # (pattern, replacement) for both sides
        self.closed_stdout = closed_stdout      # a reader that went away before the run
        self.background_lines = background_lines  # a program that stays: its first lines
        self.then = then            # (shell, what it must print) after the run

    def name(self):
        return "%s: %s" % (self.page, self.command or self.run)


ID = (r"\b[0-9a-f]{8}\b$", "<id>")
PTY = (r"/dev/pts/\d+", "/dev/pts/N")
FLEET_FOLDER = (r"tkw-fleet-\d{8}-\d{6}", "tkw-fleet-<when>")

# A stand-in for tkw under tkw-fleet: the real one on the fast clock, with
# the simulated modem in place of the device, and the fault the device's
# name begins with ("good" for none).
STAND_IN = r"""#!%s
import os, sys
real = os.environ["TKW_REAL_BINARY"]
args = [a for a in sys.argv[1:] if not a.startswith("--port=")]
port = next(a[7:] for a in sys.argv[1:] if a.startswith("--port="))
kind = os.path.basename(port).split(".")[0]
extra = ["--fast"] + ([] if kind == "good" else ["--modem-fault=" + kind])
os.execv(real, [real] + extra + args)
"""

# The end of a bad-CRC run on the fast clock, moved to the page's moment: a
# 41-second download that began at 09:14:03 UTC on 2 May 2024.
AT_THE_PAGES_MOMENT = r"""%s -c '
import json
lines = [json.loads(l) for l in open("run.jsonl")]
for event in lines:
    if event["event"] == "end":
        event["utc"], event["wall_s"] = "2024-05-02T09:14:44.000Z", 41.0
open("run.jsonl", "w").write("".join(json.dumps(e) + "\n" for e in lines))'""" % sys.executable

# The package of doc/firmware.md as pack made it, before a fault is made in it.
AFRESH = ("{ [ -d made ] || cp -r orvane-2.40 made; } && rm -rf orvane-2.40 && "
          "cp -r made orvane-2.40 && ")

EXAMPLES = [
    # ---- README.md
    Example("README.md", "tkw /?", NEXT_BLOCK, exit=3),
    Example("README.md", "TKW_CLOCK=fast ./run-tkw.sh /p", "  Modem reports successful download!",
            # run-tkw.sh sets up and builds first; the run it then makes:
            run="cp examples/orv.cfg orv.cfg && TKW_CLOCK=fast build/release/tkw /p",
            match=TAIL),
    Example("README.md", None, "tkw: --events=fd:99 cannot be written: descriptor 99 is not open",
            run="tkw --events=fd:99 --fast /q", exit=2, match=LINE),
    # ---- doc/firmware.md: the maker's two files, then the package made of them
    Example("doc/firmware.md",
            'tkw-firmware pack ORVLDR.HEX MDM240.HEX --name="ORVANE MODEM FIRMWARE" '
            '--version=V2.40 -o orvane-2.40', FOLLOWING,
            setup="generators/make_firmware.py --version V2.40 maker && "
                  "mv maker/loader.hex ORVLDR.HEX && mv maker/code.hex MDM240.HEX"),
    Example("doc/firmware.md", "tkw-firmware show orvane-2.40", FOLLOWING),
    Example("doc/firmware.md", "tkw-firmware check orvane-2.40", FOLLOWING),
    Example("doc/firmware.md", None, NEXT_BLOCK, after="would flash:",
            run="tkw --firmware=orvane-2.40 --version"),
    Example("doc/firmware.md", None,
            '"firmware":{"crc":"0x2579","name":"ORVANE MODEM FIRMWARE",'
            '"package":"orvane-2.40","version":"V2.40"}',
            run="tkw --firmware=orvane-2.40 --fast --events=run.jsonl /q >/dev/null && "
                "head -n 1 run.jsonl", match=PART),
    Example("doc/firmware.md", None,
            "tkw: orvane-2.41: no such firmware package (a folder holding manifest.txt)",
            run="tkw --firmware=orvane-2.41 /q", exit=2, match=LINE),
    # The package made above, spoilt each time in one way.
    Example("doc/firmware.md", None,
            "tkw: orvane-2.40/MDM240.HEX:3: bad checksum 0x83, expected 0x82",
            setup=AFRESH + "sed -i '3s/82$/83/' orvane-2.40/MDM240.HEX",
            run="tkw --firmware=orvane-2.40 /q", exit=2, match=LINE),
    Example("doc/firmware.md", None,
            "tkw: orvane-2.40/MDM240.HEX:2: extended linear address record (type 04): the modem "
            "takes only segment addresses, record types 00 to 03",
            setup=AFRESH + "sed -i '2i :020000040000FA' orvane-2.40/MDM240.HEX",
            run="tkw --firmware=orvane-2.40 /q", exit=2, match=LINE),
    Example("doc/firmware.md", None, "tkw: orvane-2.40/manifest.txt: no 'code-crc' line",
            setup=AFRESH + "sed -i '/^code-crc/d' orvane-2.40/manifest.txt",
            run="tkw --firmware=orvane-2.40 /q", exit=2, match=LINE),
    Example("doc/firmware.md",
            "TKW_CLOCK=fast build/release/tkw --firmware=/tmp/pkg240 /q    "
            "# with ATI in orv.cfg: ORVANE MODEM FIRMWARE V2.40",
            "ORVANE MODEM FIRMWARE V2.40", match=LINE,
            before=("generators/make_firmware.py --version V2.40 /tmp/v240",
                    "build/release/tkw-firmware pack /tmp/v240/loader.hex /tmp/v240/code.hex "
                    '--name="ORVANE MODEM FIRMWARE" --version=V2.40 -o /tmp/pkg240'),
            setup="cp examples/orv.cfg orv.cfg"),
    # ---- doc/emulated-pc.md
    Example("doc/emulated-pc.md",
            "TKW_CLOCK=fast TKW_ADAPTER=latency:16,packet:62,tx-buffer:128 "
            "TKW_TRACE=adapter.trace build/release/tkw /q", FOLLOWING, exit=16),
    Example("doc/emulated-pc.md", None,
            "tkw: TKW_ADAPTER=latency:300 has a bad latency (use latency:MS, 0 to 255 "
            "milliseconds)",
            run="TKW_CLOCK=fast TKW_ADAPTER=latency:300 build/release/tkw /q", exit=2, match=LINE),
    # The page's `| head -c 1` on the fast clock, with a reader gone for sure.
    Example("doc/emulated-pc.md", "tkw /p | head -c 1",
            "tkw: standard output could not be written (Broken pipe); some of the program's "
            "output was lost", run="tkw --fast /p", closed_stdout=True, match=LINE),
    Example("doc/emulated-pc.md", None,
            "tkw: TKW_TRACE=/dev/full: the trace is incomplete: a write failed (No space left "
            "on device)", run="TKW_CLOCK=fast TKW_TRACE=/dev/full build/release/tkw /q",
            match=LINE),
    Example("doc/emulated-pc.md", None,
            "tkw: TKW_EVENTS=/dev/full: the event stream is incomplete: a write failed (No space "
            "left on device)", run="TKW_CLOCK=fast TKW_EVENTS=/dev/full build/release/tkw /q",
            match=LINE),
    # ---- doc/serial-devices.md (/dev/ttyUSB1 is a path of the work folder)
    Example("doc/serial-devices.md", None, "tkw: TKW_COM2=/dev/ttyUSB1: no such device",
            run='TKW_COM2="$PWD/dev/ttyUSB1" build/release/tkw /q', exit=2, match=LINE),
    Example("doc/serial-devices.md", None,
            "tkw: TKW_COM2=rfc2217://10.0.0.7 is not rfc2217://HOST:PORT (no :PORT)",
            run="TKW_COM2=rfc2217://10.0.0.7 build/release/tkw /q", exit=2, match=LINE),
    # ---- doc/modem.md: its first lines, on a pseudo-terminal of its own
    Example("doc/modem.md", "build/release/tkw-modem &",
            "tkw-modem: simulated modem on /dev/pts/4\ntkw-modem: run tkw with TKW_COM2=/dev/pts/4",
            run="build/release/tkw-modem", background_lines=2, normalise=(PTY,)),
    # ---- doc/traces.md
    Example("doc/traces.md", "build/release/tkw-trace stray-byte.trace --png stray-byte.png",
            NEXT_BLOCK, match=SHORTENED,
            before=("TKW_CLOCK=fast TKW_MODEM_FAULT=stray-byte TKW_TRACE=stray-byte.trace "
                    "build/release/tkw /q",)),
    # ---- doc/records.md: a failed download added as one tkw run's record,
    # at the page's moment, then listed as the page lists it.
    Example("doc/records.md",
            "tkw-records list --station=line-1 --since=2024-05-02 --until=2024-05-02 "
            "--status=failed", FOLLOWING,
            setup="tkw --fast --modem-fault=bad-crc --events=run.jsonl /q >/dev/null; "
                  + AT_THE_PAGES_MOMENT + " && tkw-records add --events=run.jsonl "
                  "--device=/dev/ttyUSB3 --label=SN-0042 --station=line-1 >/dev/null",
            normalise=(ID,)),
    # ---- doc/fleets.md: the lines under the summary table, of a fleet of
    # five (two good, two modem faults, one device missing) behind the
    # stand-in, run from the home with an orv.cfg there.
    Example("doc/fleets.md", None,
            "2 of 5 modems flashed; 3 failed\nconfiguration: /home/line/orv.cfg\n"
            "firmware: ORVANE MODEM FIRMWARE V2.31, code CRC 0x939E, package built-in\n"
            "output in tkw-fleet-20240502-091403\n"
            "records in /home/line/.local/share/tkw/records.sqlite",
            setup="cd home && cp ../examples/orv.cfg orv.cfg && touch good.1 good.2 silent bad-crc",
            run='cd home && tkw-fleet --tkw ../stand-in "$PWD/good.1" "$PWD/good.2" "$PWD/silent" '
                '"$PWD/bad-crc" "$PWD/ttyUSB9"', exit=1, match=TAIL, normalise=(FLEET_FOLDER,)),
    # ---- doc/installing.md
    Example("doc/installing.md", "tkw --fast /p                      "
            "# a whole download against the simulated modem", None),
]


def boot_examples(image):
    """The mtools block of doc/boot.md, on a copy of the disk (the build's own
    is not touched)."""
    return [Example(
        "doc/boot.md", "mcopy -o -i build/release/dos/tkw-boot.img examples/orv.cfg ::ORV.CFG",
        None, before=(
            "mtype -i build/release/dos/tkw-boot.img ::TKW.ARG                   # what it holds",
            "printf '/c=1 /b=11\\r\\n' > TKW.ARG",
            "mcopy -o -i build/release/dos/tkw-boot.img TKW.ARG ::TKW.ARG        "
            "# COM1 at 115,200 bit/s"),
        setup=('rm build/release && mkdir -p build/release/dos && cp "%s" build/release/dos/'
               % image),
        then=("mtype -i build/release/dos/tkw-boot.img ::TKW.ARG && "
              "mtype -i build/release/dos/tkw-boot.img ::ORV.CFG",
              "/c=1 /b=11\n" + open_text(os.path.join(SOURCE, "examples", "orv.cfg"))))]


# ---------------------------------------------------------------- pages

def open_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def squeezed(text):
    return " ".join(text.split())


class Page:
    def __init__(self, path):
        self.path = path
        self.lines = open_text(path).split("\n")

    def find(self, text, start=0):
        """The index of the line that holds text as a line of a block or in
        backquotes, from start on."""
        for number in range(start, len(self.lines)):
            line = self.lines[number]
            stripped = line.strip()
            if stripped.startswith("$ "):
                stripped = stripped[2:]
            if (line.startswith("    ") and stripped == text) or "`%s`" % text in line:
                return number
        return None

    def find_text(self, text):
        """The index of the first line that holds text anywhere."""
        for number, line in enumerate(self.lines):
            if text in line:
                return number
        return None

    def following(self, number):
        """The lines after a block's command, to a blank line or the next $ line."""
        indent = len(self.lines[number]) - len(self.lines[number].lstrip())
        shown = []
        for line in self.lines[number + 1:]:
            if not line.strip() or line.strip().startswith("$ "):
                break
            shown.append(line[indent:])
        return "\n".join(shown)

    def next_block(self, number):
        """The next indented block after the paragraph or block of line number."""
        at = number + 1
        while at < len(self.lines) and self.lines[at].strip():
            at += 1
        while at < len(self.lines) and not self.lines[at].startswith("    "):
            at += 1
        block = []
        while at < len(self.lines) and (self.lines[at].startswith("    ") or
                                        not self.lines[at].strip()):
            block.append(self.lines[at])
            at += 1
        while block and not block[-1].strip():
            block.pop()
        indent = min(len(l) - len(l.lstrip()) for l in block if l.strip())
        return "\n".join(l[indent:] for l in block)

    def holds(self, text):
        return squeezed(text) in squeezed("\n".join(self.lines))


# ---------------------------------------------------------------- runs

def environment(work):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TKW_") and k not in ("XDG_DATA_HOME", "PGHOST", "PGUSER")}
    env.update(HOME=os.path.join(work, "home"), PATH=BUILD + os.pathsep + env.get("PATH", ""),
               TKW_REAL_BINARY=os.path.join(BUILD, "tkw"), LC_ALL="C.UTF-8")
    return env


def in_work(command, work):
    return command.replace("/tmp/", os.path.join(work, "tmp") + "/")


def shell(command, work):
    return subprocess.run(["bash", "-c", in_work(command, work)], cwd=work, env=environment(work),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=SECONDS)


def first_lines(command, work, count):
    """The first lines a program that stays prints; then it is stopped."""
    proc = subprocess.Popen(["bash", "-c", "exec " + command], cwd=work, env=environment(work),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    try:
        data = b""
        deadline = time.monotonic() + SECONDS
        while data.count(b"\n") < count and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 1.0)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                data += chunk
        return b"\n".join(data.split(b"\n")[:count]) + b"\n", 0
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=SECONDS)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()


def printed(example, work):
    """What the example's command prints (standard output and error as one),
    and its exit code."""
    if example.background_lines:
        return first_lines(example.run, work, example.background_lines)
    if example.closed_stdout:
        reader, writer = os.pipe()
        os.close(reader)
        try:
            result = subprocess.run(["bash", "-c", in_work(example.run, work)], cwd=work,
                                    env=environment(work), stdin=subprocess.DEVNULL,
                                    stdout=writer, stderr=subprocess.PIPE, timeout=SECONDS)
        finally:
            os.close(writer)
        return result.stderr, result.returncode
    result = shell(example.run, work)
    return result.stdout, result.returncode


def plain(text, example, work):
    """text with what must differ from run to run made as the page has it."""
    text = text.replace("\r\n", "\n").replace(os.path.join(work, "home"), HOME_SHOWN)
    text = text.replace(work, "")
    text = "\n".join(line.rstrip() for line in text.split("\n")).strip("\n")
    for pattern, replacement in example.normalise:
        text = re.sub(pattern, replacement, text, flags=re.M)
    return text


def shortened_matches(shown, got):
    """shown, with its `...` lines standing for one or more lines, is got."""
    pattern = ""
    for line in shown.split("\n"):
        if line.strip() == "...":
            pattern += r"(?:[^\n]*\n)+?"
        else:
            pattern += re.escape(line) + r"\n"
    return re.fullmatch(pattern, got + "\n") is not None


def agrees(match, shown, got):
    lines = got.split("\n")
    if match == EXACT:
        return shown == got
    if match == LINE:
        wanted = shown.split("\n")
        return any(lines[i:i + len(wanted)] == wanted for i in range(len(lines)))
    if match == TAIL:
        return lines[-len(shown.split("\n")):] == shown.split("\n")
    if match == SHORTENED:
        return shortened_matches(shown, got)
    return shown in got  # PART


def check(example, work, pages):
    """The failures of one example, as lines to print."""
    page = pages.setdefault(example.page, Page(os.path.join(SOURCE, example.page)))
    found = 0
    for line in example.before + ((example.command,) if example.command else ()):
        found = page.find(line, found)
        if found is None:
            return ["the page does not hold the command %r (in order)" % line]
    if example.shows == FOLLOWING:
        shown = page.following(found)
    elif example.shows == NEXT_BLOCK:
        anchor = found if example.after is None else page.find_text(example.after)
        if anchor is None:
            return ["the page does not hold %r" % example.after]
        shown = page.next_block(anchor)
    elif example.shows is not None:
        if not page.holds(example.shows):
            return ["the page does not show %r" % example.shows]
        shown = example.shows
    if example.setup:
        result = shell(example.setup, work)
        if result.returncode != 0:
            return ["its set-up failed (%d): %s" % (result.returncode,
                                                    result.stdout.decode(errors="replace"))]
    # What the page's earlier commands printed, for a failure to show: they
    # may end as the page says they do (a fault's status), so their exit
    # codes are not judged here.
    earlier = []
    for line in example.before:
        result = shell(line, work)
        earlier.append("%s\n%s(exit code %d)" % (line, indented(plain(
            result.stdout.decode("utf-8", errors="replace"), example, work)) + "\n",
            result.returncode))
    output, code = printed(example, work)
    got = plain(output.decode("utf-8", errors="replace"), example, work)
    failures = []
    if code != example.exit:
        failures.append("exit code %d, where %d is expected; it printed:\n%s" %
                        (code, example.exit, got))
    if example.shows is not None:
        shown = plain(shown, example, work)
        if not agrees(example.match, shown, got):
            failures.append("the page shows (%s):\n%s\nand the program printed:\n%s\n%s" % (
                example.match, indented(shown), indented(got), "\n".join(difflib.unified_diff(
                    shown.split("\n"), got.split("\n"), "page", "program", lineterm=""))))
    if failures and earlier:
        failures.append("before it, the page's commands printed:\n" + "\n".join(earlier))
    if example.then:
        result = shell(example.then[0], work)
        then_got = result.stdout.decode(errors="replace").replace("\r\n", "\n")
        if then_got != example.then[1]:
            failures.append("afterwards %r prints:\n%s\nwhere this is expected:\n%s" % (
                example.then[0], indented(then_got), indented(example.then[1])))
    return failures


def indented(text):
    return "\n".join("    " + line for line in text.split("\n"))


def work_folder(root):
    """A folder as the pages' commands expect one: the tree's tools/,
    python/, generators/ and examples/, its build as build/release, a home,
    and /tmp/ of its own."""
    work = tempfile.mkdtemp(prefix="tkw-docs-", dir=root)
    for name in ("tools", "python", "generators", "examples", "bench", "payload"):
        os.symlink(os.path.join(SOURCE, name), os.path.join(work, name))
    os.makedirs(os.path.join(work, "build"))
    os.symlink(BUILD, os.path.join(work, "build", "release"))
    for name in ("home", "tmp", "dev"):
        os.makedirs(os.path.join(work, name))
    with open(os.path.join(work, "stand-in"), "w") as f:
        f.write(STAND_IN % sys.executable)
    os.chmod(os.path.join(work, "stand-in"), 0o755)
    return work


# ---------------------------------------------------------------- every page

ASSIGNMENT = re.compile(r"^(?:\w+=\S*\s+)*")
# A program of the tree as a command's first word (a folder is none), and a
# command in the text: such a program with its arguments, in backquotes.
TREE_PROGRAM = re.compile(r"((?:\./|tools/|python/|generators/|bench/|fuzz/)[^\s/]+(?:/[^\s/]+)*)\s")
INLINE_COMMAND = re.compile(r"`((?:\./|tools/|python/|generators/|bench/|fuzz/)[^`\s]+ [^`]*)`")


def all_pages():
    yield "README.md"
    for name in sorted(os.listdir(os.path.join(SOURCE, "doc"))):
        if name.endswith(".md"):
            yield "doc/" + name


def page_faults(name):
    """What no example needs running to find, on every page: a program of the
    tree that a block runs (python/x.py, bench/x.py, ./run-tkw.sh) and that
    is not there or not executable, and a table that a blank line splits
    (its rows after it show as plain text)."""
    lines = open_text(os.path.join(SOURCE, name)).split("\n")
    faults = []
    for number, line in enumerate(lines, 1):
        commands = [c + " " for c in INLINE_COMMAND.findall(line)]
        if line.startswith("    ") and line.strip():
            commands.append(line.strip().removeprefix("$ ").removeprefix("sudo "))
        for command in commands:
            program = TREE_PROGRAM.match(ASSIGNMENT.sub("", command))
            if not program:
                continue
            path = os.path.join(SOURCE, program.group(1))
            if not os.path.isfile(path):
                faults.append("%s:%d: %s is not in the tree" % (name, number, program.group(1)))
            elif not os.access(path, os.X_OK):
                faults.append("%s:%d: %s is not executable" % (name, number, program.group(1)))
        if (line.startswith("|") and number > 2 and not lines[number - 2].strip()
                and lines[number - 3].startswith("|")):
            faults.append("%s:%d: a blank line splits the table before this row" % (name, number))
    return faults


def main():
    global SOURCE, BUILD
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: check_examples.py SOURCE_DIR BUILD_DIR [BOOT_IMAGE]")
    SOURCE, BUILD = (os.path.abspath(a) for a in sys.argv[1:3])
    examples = EXAMPLES + (boot_examples(os.path.abspath(sys.argv[3])) if len(sys.argv) == 4
                           else [])
    failed = 0
    for name in all_pages():
        for fault in page_faults(name):
            print("FAILED %s" % fault)
            failed += 1
    root = tempfile.mkdtemp(prefix="tkw-docs-")
    try:
        pages = {}
        works = {}
        for example in examples:
            # The examples of a page share a folder, as a reader's session does.
            work = works.get(example.page) or works.setdefault(example.page, work_folder(root))
            failures = check(example, work, pages)
            print("%s %s" % ("FAILED" if failures else "ok", example.name()))
            for failure in failures:
                print(indented(failure))
            failed += bool(failures)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("%d failed; %d examples checked" % (failed, len(examples)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
