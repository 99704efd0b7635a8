#!/usr/bin/env python3
"""Boots the TKW disk in QEMU or Bochs against tkw-modem, and reports.

    targets/boot/tkw_boot.py [--emulator=qemu|bochs] [--build=build/release]
                      [--switches="/b=11 /p"] [--orv-cfg=FILE] [--fault=NAME]
                      [--drive=floppy|disk] [--answer=TEXT=KEYS]...
                      [--type-during-download=KEYS] [--final-key=KEY]
                      [--timeout=SECONDS] [--keep]

Writes a copy of the built disk (tkw-boot.img) whose TKW.ARG holds the
switches and two lines that let the program talk to the emulator (its debug
console at port E9, and on QEMU its exit device at port F4), and ORV.CFG when
one is given; starts tkw-modem and the emulator with COM2 on the modem (QEMU
on the modem's pseudo-terminal, whose bit rate QEMU sets as the program sets
the UART's; Bochs on one too, whose rate it leaves alone, so the modem takes
its bytes at the modem's own rate); and follows the run
through what the program writes to the debug console: each screen it waits
for a key at, the final screen, its exit code. Keys are typed through QEMU's
monitor (names as QEMU's sendkey takes them: a, shift-y, ctrl-c, ret).

Prints the screens, the program's lines, the modem's stage lines and the
exit code, and ends with the program's exit code (125 when the run could not
be followed to its end). SIGTERM, SIGINT or SIGHUP end the emulator and the
modem and remove the work folder (unless --keep); the runner then dies of
that signal (exit code 128 + its number to a shell).

The tests (tests/boot/) and the benchmark (bench/boot.py) use run() and
BootResult.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

LINE_PREFIX = "tkw-boot: "
SCREEN_START = LINE_PREFIX + "screen"
SCREEN_END = LINE_PREFIX + "end of screen"
DEBUG_CONSOLE_PORT = 0xE9
# QEMU's isa-debug-exit: a byte written there ends QEMU with (byte << 1) | 1.
EXIT_DEVICE_PORT = 0xF4
POLL = 0.05
# Bochs's hard disk needs a geometry that covers the 1.44 MB image exactly.
BOCHS_DISK_GEOMETRY = (20, 16, 9)
BOCHS_IPS = 40000000
# Bochs's timers follow the wall clock, as the modem's own timing does: a
# starved Bochs is a slower processor, not a slower clock. "slowdown" keeps
# its clock on the instructions run, which lets a starved Bochs fall behind
# the modem in the handshake; a higher BOCHS_IPS slows its UART below the
# line's rate and lets Bochs's own IIR fault (doc/boot.md) stall the
# transmitter.
BOCHS_CLOCK_SYNC = "realtime"
# The runner's own failures, told from any exit code of the program's.
RUNNER_FAILED = 125


# The signals that ask the runner to end: a kill, Ctrl-C, a closed terminal.
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


class BootError(Exception):
    pass


class Stopped(BaseException):
    """A signal asked the runner to end. Not an Exception, so that nothing
    on the way out takes it for a failure of its own and goes on."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _raise_stopped(signum, frame):
    raise Stopped(signum)


def stop_on_signals():
    """From now on each of STOP_SIGNALS raises Stopped, so that run() ends
    its emulator and modem and removes its work folder on the way out."""
    for signum in STOP_SIGNALS:
        signal.signal(signum, _raise_stopped)


def die_of(signum):
    """Ends the process by `signum`, as if it had never been caught."""
    sys.stdout.flush()
    sys.stderr.flush()
    signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    os.kill(os.getpid(), signum)
    # Ignored by whoever started us (a background job's SIGINT): say it.
    os._exit(128 + signum)


class BootResult:
    """What a boot left: the program's lines and screens, its exit code, the
    modem's stage lines, the key taken at the end, the wall time."""

    def __init__(self):
        self.exit_code = None        # as the program's last line said
        self.exit_status = None      # the emulator's own exit status
        self.lines = []              # the program's lines, without the prefix
        self.screens = []            # every screen it showed the host
        self.modem_lines = []        # tkw-modem's stage and refusal lines
        self.final_key = None        # the key that ended the final screen
        self.final_shown = False
        self.keys_waiting = None
        self.vectors_changed = None
        self.mask = None
        self.mask_found = None
        self.wall = None
        self.download_wall = None    # from the first byte the modem took to the exit
        self.work = None

    @property
    def final_screen(self):
        return self.screens[-1] if self.screens else ""

    def stages(self):
        """The modem's stage lines, parsed: dicts with stage, rate, status,
        records, data_bytes, xoffs, peak, overrun, late_xoff."""
        out = []
        for line in self.modem_lines:
            m = re.search(r"(\w+) stage at (\d+) bit/s: status (\d+), (\d+) records, "
                          r"(\d+) data bytes, (\d+) XOFFs; receive buffer peak (\d+), "
                          r"bytes lost to overrun (\d+)(?:, kept past a late XOFF (\d+))?", line)
            if m:
                out.append({"stage": m.group(1), "rate": int(m.group(2)),
                            "status": int(m.group(3)), "records": int(m.group(4)),
                            "data_bytes": int(m.group(5)), "xoffs": int(m.group(6)),
                            "peak": int(m.group(7)), "overrun": int(m.group(8)),
                            "late_xoff": int(m.group(9) or 0)})
        return out


def catalogue(build):
    """The protocol's facts, generated into the build tree beside tkw-modem
    (tkw_catalogue.py)."""
    folder = os.path.abspath(build)
    if folder not in sys.path:
        sys.path.insert(0, folder)
    import tkw_catalogue
    return tkw_catalogue


def rate_of(switches, facts):
    """The bit rate the switches ask for: /b= read by its first two
    characters, as TKW reads it (the catalogue's RATES)."""
    rate = facts.DEFAULT_RATE
    for word in switches.split():
        if word[:3].lower() == "/b=":
            rate = facts.RATES.get(word[3:5], rate)
    return rate


def decode_screen(raw):
    return raw.decode("cp437")


class DebugConsole:
    """Reads what the program writes to the debug console, as it comes: its
    lines, and its screens between their two marker lines."""

    def __init__(self, path, skip_before=None):
        self.path = path
        self.offset = 0
        self.pending = b""
        self.screen = None
        # Bochs writes its own banner first; the program's lines begin with
        # the prefix.
        self.events = []

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return []
        self.offset += len(data)
        self.pending += data
        events = []
        while b"\n" in self.pending:
            raw, self.pending = self.pending.split(b"\n", 1)
            raw = raw.rstrip(b"\r")
            text = decode_screen(raw)
            if self.screen is not None:
                if text == SCREEN_END:
                    events.append(("screen", "\n".join(self.screen)))
                    self.screen = None
                else:
                    self.screen.append(text)
            elif text == SCREEN_START:
                self.screen = []
            elif text.startswith(LINE_PREFIX):
                events.append(("line", text[len(LINE_PREFIX):]))
        return events


class Modem:
    """tkw-modem on a pseudo-terminal (pty=True) or on a TCP port.

    pty_rate=False: the pseudo-terminal's other side never sets its rate
    (Bochs), so the modem takes bytes at its own rate."""

    def __init__(self, binary, work, rate, fault=None, pty=True, pty_rate=True):
        self.log_path = os.path.join(work, "modem.log")
        args = [binary, "--listen-rate=%d" % rate]
        if not pty:
            args.append("--tcp-listen=0")
        elif not pty_rate:
            args.append("--no-pty-rate")
        if fault:
            args.append("--fault=" + fault)
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)
        self.path = None
        self.port = None
        try:
            if self._wait_for_line(pty):
                return
        except BaseException:
            # A signal while it starts: no caller holds it yet to stop it.
            self.stop()
            raise
        self.stop()
        raise BootError("tkw-modem did not say where it answers:\n" + self.text())

    def _wait_for_line(self, pty):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            text = self.text()
            found = re.search(r"simulated modem on (/dev/\S+)", text)
            if pty and found:
                self.path = found.group(1)
                return True
            found = re.search(r"simulated modem on TCP [0-9.]+:(\d+)", text)
            if not pty and found:
                self.port = int(found.group(1))
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(POLL)
        return False

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stage_lines(self):
        return [line.strip() for line in self.text().splitlines()
                if " stage at " in line or "refusal byte" in line]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


class Emulator:
    """What the runner asks of either emulator's process."""

    def running(self):
        return self.process.poll() is None

    def wait(self, timeout):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None


class Qemu(Emulator):
    name = "qemu"

    def __init__(self, image, work, drive, modem):
        self.console_path = os.path.join(work, "console.out")
        self.monitor_path = os.path.join(work, "monitor.sock")
        interface = "floppy" if drive == "floppy" else "ide"
        args = ["qemu-system-i386", "-machine", "pc", "-accel", "tcg", "-m", "16",
                "-display", "none", "-no-reboot",
                "-drive", "file=%s,format=raw,if=%s" % (image, interface),
                "-boot", "a" if drive == "floppy" else "c",
                "-debugcon", "file:" + self.console_path,
                "-device", "isa-debug-exit,iobase=0x%x,iosize=0x04" % EXIT_DEVICE_PORT,
                "-monitor", "unix:%s,server,nowait" % self.monitor_path,
                "-parallel", "none", "-serial", "null", "-serial", modem.path]
        self.log = open(os.path.join(work, "qemu.log"), "w")
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self.monitor = None

    def _connect(self):
        deadline = time.monotonic() + 10
        while self.monitor is None:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.monitor_path)
                s.settimeout(5)
                self.monitor = s
                self._read_prompt()
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline:
                    raise BootError("QEMU's monitor did not answer")
                time.sleep(POLL)

    def _read_prompt(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.monitor.recv(4096)
            if not chunk:
                raise BootError("QEMU's monitor closed")
            data += chunk
        return data

    def send_key(self, key):
        self._connect()
        self.monitor.sendall(("sendkey %s\n" % key).encode())
        self._read_prompt()

    def can_type(self):
        return True

    def stop(self):
        if self.monitor is not None:
            self.monitor.close()
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log.close()


class Bochs(Emulator):
    name = "bochs"

    def __init__(self, image, work, drive, modem, clock_sync=None):
        self.console_path = os.path.join(work, "console.out")
        config = os.path.join(work, "bochsrc")
        commands = os.path.join(work, "bochs.rc")
        # Bochs from Debian is built with its debugger: it waits at the first
        # instruction unless told to go on.
        with open(commands, "w") as f:
            f.write("c\n")
        if drive == "floppy":
            media = "floppya: 1_44=%s, status=inserted\nboot: floppy\n" % image
        else:
            cylinders, heads, sectors = BOCHS_DISK_GEOMETRY
            media = ("ata0-master: type=disk, path=%s, mode=flat, cylinders=%d, heads=%d, "
                     "spt=%d\nboot: disk\n" % (image, cylinders, heads, sectors))
        with open(config, "w") as f:
            f.write("megs: 16\n"
                    "romimage: file=/usr/share/bochs/BIOS-bochs-latest\n"
                    "vgaromimage: file=/usr/share/vgabios/vgabios.bin\n"
                    "cpu: ips=%d\n"
                    "clock: sync=%s\n"
                    "display_library: x\n"
                    "port_e9_hack: enabled=1\n"
                    "speaker: enabled=0\n"
                    "sound: driver=dummy\n"
                    "mouse: enabled=0\n"
                    "com1: enabled=0\n"
                    "com2: enabled=1, mode=term, dev=%s\n"
                    "log: %s\n"
                    "panic: action=fatal\n"
                    "%s" % (BOCHS_IPS, clock_sync or BOCHS_CLOCK_SYNC, modem.path,
                            os.path.join(work, "bochs.log"), media))
        # No display to draw on: an X server of its own, in memory.
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                      "800x600x16", "-nolisten", "tcp"],
                                     pass_fds=[write_end], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        try:
            number = b""
            while not number.endswith(b"\n"):
                chunk = os.read(read_end, 16)
                if not chunk:
                    self.xvfb.wait()
                    raise BootError("Xvfb did not start")
                number += chunk
            env = dict(os.environ, DISPLAY=":" + number.decode().strip())
            self.log = open(os.path.join(work, "bochs.err"), "w")
            self.out = open(self.console_path, "w")
            # Bochs prints port E9 on its standard output.
            self.process = subprocess.Popen(["bochs", "-q", "-f", config, "-rc", commands],
                                            stdin=subprocess.DEVNULL, stdout=self.out,
                                            stderr=self.log, env=env)
        except BaseException:
            # A signal while it starts: no caller holds it yet to stop it.
            if self.xvfb.poll() is None:
                self.xvfb.kill()
                self.xvfb.wait()
            raise
        finally:
            os.close(read_end)

    def can_type(self):
        return False

    def send_key(self, key):
        raise BootError("keys are typed on QEMU only")

    def stop(self):
        for process in (self.process, self.xvfb):
            if process.poll() is None:
                process.kill()
                process.wait()
        self.log.close()
        self.out.close()


def prepare_image(source, work, switches, orv_cfg, exit_device):
    image = os.path.join(work, "tkw-boot.img")
    shutil.copyfile(source, image)
    arguments = os.path.join(work, "TKW.ARG")
    with open(arguments, "w", newline="\r\n") as f:
        f.write("@debug-console=%X\n" % DEBUG_CONSOLE_PORT)
        if exit_device:
            f.write("@exit-device=%X\n" % EXIT_DEVICE_PORT)
        f.write(switches + "\n")
    copies = [(arguments, "TKW.ARG")]
    if orv_cfg is not None:
        copies.append((orv_cfg, "ORV.CFG"))
    for path, name in copies:
        result = subprocess.run(["mcopy", "-o", "-i", image, path, "::" + name],
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise BootError("mcopy could not write %s: %s" % (name, result.stderr.strip()))
    return image


def run(build, emulator="qemu", switches="", orv_cfg=None, fault=None, drive="floppy",
        answers=(), type_during_download=(), final_key=None, timeout=300, keep=False,
        image=None, modem_binary=None, bochs_clock=None):
    """Boots once and returns a BootResult.

    answers: (text, keys) pairs; at the first screen the program waits at
    that holds the text, the keys are typed (QEMU).
    type_during_download: keys typed, one a second, from the modem's first
    stage report until the program ends (QEMU).
    final_key: the key typed at the final screen (QEMU); without one the
    emulator is stopped there.
    image: the disk to copy (the built tkw-boot.img by default).
    bochs_clock: Bochs's clock sync, BOCHS_CLOCK_SYNC by default.
    """
    image = image or os.path.join(build, "dos", "tkw-boot.img")
    modem_binary = modem_binary or os.path.join(build, "tkw-modem")
    result = BootResult()
    work = tempfile.mkdtemp(prefix="tkw-boot-")
    result.work = work
    qemu = emulator == "qemu"
    if not qemu and (answers or type_during_download or final_key):
        raise BootError("keys are typed on QEMU only")
    modem = None
    machine = None
    start = time.monotonic()
    try:
        disk = prepare_image(image, work, switches, orv_cfg, exit_device=qemu)
        # Bochs on the modem's pseudo-terminal, not on TCP: with its FIFOs off
        # its UART looks for input only every 100 ms of its time while none
        # comes, so an XOFF waits there while up to a thousand bytes go out.
        # A terminal tells the modem when Bochs has read the XOFF (the bytes
        # before that are Bochs's lateness, kept); a TCP link cannot, and
        # the modem would blame the PC with an overrun.
        modem = Modem(modem_binary, work, rate_of(switches, catalogue(build)), fault, pty=True, pty_rate=qemu)
        if qemu:
            machine = Qemu(disk, work, drive, modem)
        else:
            machine = Bochs(disk, work, drive, modem, bochs_clock)
        console = DebugConsole(machine.console_path)
        waiting_answers = list(answers)
        download_keys = list(type_during_download)
        next_key_time = None
        finished = False
        deadline = start + timeout
        while not finished:
            if time.monotonic() > deadline:
                raise BootError("the run did not end within %d s" % timeout)
            if not machine.running():
                # Whatever the program wrote last is in the file.
                for kind, value in console.poll():
                    _take(result, kind, value)
                finished = True
                break
            for kind, value in console.poll():
                _take(result, kind, value)
                if kind == "screen" and result.exit_code is None:
                    for i, (text, keys) in enumerate(waiting_answers):
                        if text in value:
                            for key in keys:
                                machine.send_key(key)
                            del waiting_answers[i]
                            break
                if kind == "line" and value.startswith("key "):
                    finished = True
            if result.final_shown and not finished:
                if final_key is None:
                    break
                machine.send_key(final_key)
                final_key = None
            if download_keys and result.exit_code is None:
                if next_key_time is None and modem.stage_lines():
                    next_key_time = time.monotonic()
                if next_key_time is not None and time.monotonic() >= next_key_time:
                    machine.send_key(download_keys.pop(0))
                    next_key_time = time.monotonic() + 1.0
            time.sleep(POLL)
        if finished:
            result.exit_status = machine.wait(10)
        # The modem prints a stage's line as the stage ends.
        time.sleep(0.5)
        result.modem_lines = modem.stage_lines()
        if download_keys:
            raise BootError("the download ended before %d of the keys were typed"
                            % len(download_keys))
    finally:
        # A signal now waits until all is taken down; Stopped comes after.
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        try:
            result.wall = time.monotonic() - start
            if machine is not None:
                machine.stop()
            if modem is not None:
                modem.stop()
            if not keep:
                shutil.rmtree(work, ignore_errors=True)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
    return result


def _take(result, kind, value):
    if kind == "screen":
        result.screens.append(value)
        # The program shows the final screen right after its exit line.
        result.final_shown = result.exit_code is not None
        return
    result.lines.append(value)
    words = value.split()
    if words[0] == "exit":
        result.exit_code = int(words[1])
    elif words[0] == "key":
        result.final_key = int(words[1], 16)
    elif words[:2] == ["keys", "waiting"]:
        result.keys_waiting = int(words[2])
    elif words[:2] == ["vectors", "changed"]:
        m = re.match(r"vectors changed (\d+), mask ([0-9A-F]+), found ([0-9A-F]+)", value)
        result.vectors_changed = int(m.group(1))
        result.mask = int(m.group(2), 16)
        result.mask_found = int(m.group(3), 16)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--emulator", choices=["qemu", "bochs"], default="qemu")
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--switches", default="")
    parser.add_argument("--orv-cfg")
    parser.add_argument("--fault")
    parser.add_argument("--drive", choices=["floppy", "disk"], default="floppy")
    parser.add_argument("--answer", action="append", default=[], metavar="TEXT=KEYS",
                        help="type KEYS (comma-separated) at the screen that shows TEXT")
    parser.add_argument("--type-during-download", default="", metavar="KEYS")
    parser.add_argument("--final-key")
    parser.add_argument("--timeout", type=int, default=300)
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    args = parser.parse_args()
    answers = []
    for item in args.answer:
        text, _, keys = item.rpartition("=")
        answers.append((text, keys.split(",")))
    keys = [k for k in args.type_during_download.split(",") if k]
    # The screens hold code page 437's blocks and lines.
    sys.stdout.reconfigure(errors="replace")
    stop_on_signals()
    try:
        result = run(args.build, args.emulator, args.switches, args.orv_cfg, args.fault,
                     args.drive, answers, keys, args.final_key, args.timeout, args.keep)
    except BootError as error:
        print("tkw_boot: %s" % error, file=sys.stderr)
        return RUNNER_FAILED
    except Stopped as stopped:
        die_of(stopped.signum)
    for screen in result.screens:
        print("---- screen")
        print(screen.rstrip("\n"))
    print("----")
    for line in result.lines:
        print(LINE_PREFIX + line)
    for line in result.modem_lines:
        print(line)
    if result.exit_status is not None:
        print("emulator exit status %d" % result.exit_status)
    print("wall time %.1f s" % result.wall)
    if result.work and args.keep:
        print("work directory %s" % result.work)
    return result.exit_code if result.exit_code is not None else RUNNER_FAILED


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Stopped as stopped:
        die_of(stopped.signum)
