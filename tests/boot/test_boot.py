#!/usr/bin/env python3
"""The TKW boot disk on two PC emulators that no one here wrote, QEMU and
Bochs, against tkw-modem on the wall clock, through targets/boot/tkw_boot.py.

Each test boots the disk once (a boot is the costly part) and checks all it
can of that run: the exit code as the program's debug-console line and, on
QEMU, as the exit device ended QEMU with it; the final screen; the modem's
stage reports; the keyboard before, during and after the download; the
vectors and the interrupt mask given back.

QemuDownload and BochsDownload boot as a floppy and as a hard disk
respectively, so the disk is read both by geometry (the floppy, whose BIOS
has no extended reads) and by sector number.

Runner boots nothing: the runner itself, with a stand-in for QEMU, ended
by each signal it must obey.

The screens of /? and of a refused switch must be the host build's output
(TKW_BINARY) exactly, followed by the boot disk's last line. The protocol's
facts come from the build tree's catalogue (TKW_CATALOGUE).
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.environ.get("TKW_BUILD_DIR", "")
TKW = os.environ.get("TKW_BINARY", "")
CATALOGUE = os.environ.get("TKW_CATALOGUE", "")
if not (BUILD and TKW and CATALOGUE):
    sys.exit("set TKW_BUILD_DIR, TKW_BINARY and TKW_CATALOGUE (ctest does)")
SOURCE = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.dirname(CATALOGUE))
sys.path.insert(0, os.path.join(SOURCE, "targets", "boot"))
import tkw_boot  # noqa: E402
import tkw_catalogue as catalogue  # noqa: E402

# A whole download at 115,200 bit/s takes about 30 s on QEMU and a minute
# on Bochs; the limit only keeps a broken run from hanging the suite.
DOWNLOAD_LIMIT = 360
SHORT_LIMIT = 120
EXAMPLE_CONFIG = os.path.join(SOURCE, "examples", "orv.cfg")
SUCCESS_EXIT = catalogue.GOOD_RUN["exit_code"]
FINAL_LINE = "TKW ended with exit code %d. Press a key to start the PC again."
# QEMU's exit device ends QEMU with this status for a byte written to it.
def exit_device_status(code):
    return ((code << 1) | 1) & 0xFF


# The key typed at the final screen, as the BIOS hands it over: scan code
# 1Eh, and a small a, since no Shift swallowed during the download may be
# left held.
FINAL_KEY = "a"
FINAL_KEY_CODE = 0x1E61
# Typed during the download, where the keyboard lock must swallow every
# one: a Shift, a Ctrl-C that DOS would take for a break, and the three keys
# that would start the PC again.
DOWNLOAD_KEYS = ["a", "shift-a", "ctrl-c", "ret", "ctrl-alt-delete", "esc"]


def records_of(hex_file):
    with open(os.path.join(SOURCE, "payload", hex_file)) as f:
        return sum(1 for line in f if line.startswith(":"))


def host_output(switches):
    """What the host build prints for the switches, as screen lines."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TKW_")}
    env["TKW_CLOCK"] = "fast"
    out = subprocess.run([TKW] + switches.split(), env=env, stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=60).stdout
    return out.decode("cp437").replace("\r\n", "\n").split("\n")


def screen_lines(screen):
    lines = screen.split("\n")
    while lines and not lines[-1]:
        lines.pop()
    return lines


def require(program, package):
    if shutil.which(program) is None:
        raise AssertionError("%s is not installed; tools/setup.sh installs %s"
                             % (program, package))


class BootDiskTest(unittest.TestCase):
    emulator = None

    def setUp(self):
        require("mcopy", "mtools")
        if self.emulator == "qemu":
            require("qemu-system-i386", "qemu-system-x86")
        else:
            require("bochs", "bochs, bochsbios and vgabios")
            require("Xvfb", "xvfb")

    def boot(self, limit, **options):
        try:
            result = tkw_boot.run(BUILD, emulator=self.emulator, timeout=limit, **options)
        except tkw_boot.BootError as error:
            self.fail("%s: %s" % (self.emulator, error))
        self.assertIsNotNone(result.exit_code, "no exit line; the program said:\n%s"
                             % "\n".join(result.lines))
        return result

    def assert_machine_given_back(self, result):
        self.assertEqual(result.vectors_changed, 0, "\n".join(result.lines))
        self.assertEqual(result.mask, result.mask_found)

    def assert_whole_download(self, result):
        self.assertEqual(result.exit_code, SUCCESS_EXIT, result.final_screen)
        stages = result.stages()
        self.assertEqual([s["stage"] for s in stages], catalogue.STAGES, result.modem_lines)
        for stage, records in zip(stages, (records_of("loader.hex"), records_of("code.hex"))):
            self.assertEqual(stage["status"], catalogue.STATUS["Success"], stage)
            self.assertEqual(stage["rate"], 115200, stage)
            self.assertEqual(stage["records"], records, stage)
            self.assertEqual(stage["overrun"], 0, stage)
        lines = screen_lines(result.final_screen)
        self.assertEqual(lines[-3:], [catalogue.PRINTED[catalogue.STATUS["Success"]].rstrip("\n"),
                                      "", FINAL_LINE % SUCCESS_EXIT])
        self.assert_machine_given_back(result)

    def assert_fault(self, result, fault):
        outcome = catalogue.FAULTS[fault]
        self.assertEqual(result.exit_code, outcome["exit_code"], result.final_screen)
        lines = screen_lines(result.final_screen)
        self.assertEqual(lines[-3:], [catalogue.PRINTED[outcome["status"]].rstrip("\n"), "",
                                      FINAL_LINE % outcome["exit_code"]])
        self.assert_machine_given_back(result)


class Qemu(BootDiskTest):
    emulator = "qemu"

    def test_download(self):
        """Verbose, from the floppy: the settings confirmed with Shift+Y, the
        download with keys typed all through it, ORV.CFG's commands, and a
        key at the final screen."""
        result = self.boot(DOWNLOAD_LIMIT, switches="/b=11", orv_cfg=EXAMPLE_CONFIG,
                           answers=[("(Y/N)", ["shift-y"])],
                           type_during_download=DOWNLOAD_KEYS, final_key=FINAL_KEY)
        self.assertIn("drive 00 by geometry, 18 sectors, 2 heads", result.lines)
        prompt = screen_lines(result.screens[0])
        self.assertTrue(prompt[-1].startswith("DOWNLOAD USING THESE SETTINGS? (Y/N)"), prompt)
        self.assertIn("  Bit Rate   : 115200 bps", prompt)
        self.assert_whole_download(result)
        # ORV.CFG was read from the disk: the modem's answer to ATI.
        self.assertRegex(result.final_screen, r"\nATI\n.*FIRMWARE")
        # Not one of the keys typed during the download reached the BIOS,
        # none ended or restarted the run, and the keyboard is the BIOS's
        # again for the last key.
        self.assertEqual(result.keys_waiting, 0)
        self.assertEqual(result.final_key, FINAL_KEY_CODE)
        self.assertEqual(result.exit_status, exit_device_status(SUCCESS_EXIT))

    def test_fault(self):
        """The modem rejects the loader's CRC: the run ends early, with its
        status."""
        fault = "loader-bad-crc"
        result = self.boot(SHORT_LIMIT, switches="/b=11 /q", fault=fault, final_key=FINAL_KEY)
        self.assert_fault(result, fault)
        self.assertEqual(result.exit_status,
                         exit_device_status(catalogue.FAULTS[fault]["exit_code"]))

    def test_screens(self):
        """/? from the floppy, a refused switch from the hard disk: exactly
        the host build's output, then the boot disk's last line."""
        cases = [("/?", "floppy", catalogue.STATUS["Shown"]),
                 ("/b=22", "disk", catalogue.STATUS["UnsupportedRate"])]
        for switches, drive, status in cases:
            with self.subTest(switches=switches, drive=drive):
                result = self.boot(SHORT_LIMIT, switches=switches, drive=drive,
                                   final_key=FINAL_KEY)
                code = catalogue.EXIT_CODES[status]
                self.assertEqual(result.exit_code, code)
                self.assertEqual(result.exit_status, exit_device_status(code))
                expected = screen_lines("\n".join(host_output(switches)))
                self.assertIn(catalogue.PRINTED[status].rstrip("\n"), expected)
                self.assertEqual(screen_lines(result.final_screen),
                                 expected + ["", FINAL_LINE % code])
                self.assertEqual(len(result.screens), 1, "a screen waited at before the end")
                if drive == "disk":
                    self.assertIn("drive 80 by sector number", result.lines)


class Bochs(BootDiskTest):
    emulator = "bochs"

    def test_download(self):
        """From the hard disk, with the progress bar and no questions."""
        result = self.boot(DOWNLOAD_LIMIT, switches="/b=11 /p", drive="disk")
        self.assertIn("drive 80 by sector number", result.lines)
        self.assert_whole_download(result)
        self.assertEqual(result.keys_waiting, 0)

    def test_fault(self):
        """The modem names a platform TKW does not serve: the run ends
        after the identification, with its status."""
        fault = "platform"
        result = self.boot(SHORT_LIMIT, switches="/b=11 /q", fault=fault, drive="disk")
        self.assert_fault(result, fault)


def alive(pid):
    """Whether `pid` runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rpartition(")")[2].split()[0]
    except FileNotFoundError:
        return False
    return state not in ("Z", "X")


def children_of(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rpartition(")")[2].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def wait_until(condition, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


# A stand-in for QEMU: it notes its process id and waits, as QEMU does on
# the final screen, until it is ended.
STAND_IN_EMULATOR = """#!/bin/sh
echo $$ > "$TKW_STAND_IN_PID"
exec sleep 3600
"""
# Generous: the runner starts tkw-modem and waits for its line first.
RUNNER_LIMIT = 120


class Runner(unittest.TestCase):
    """The runner itself, with a stand-in for the emulator and a blank disk,
    on no clock: a signal ends the emulator and the modem, removes the work
    folder unless --keep, and the runner dies of it."""

    def setUp(self):
        require("mformat", "mtools")
        self.dir = tempfile.mkdtemp(prefix="tkw-boot-runner-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        bin_dir = os.path.join(self.dir, "bin")
        build = os.path.join(self.dir, "build")
        os.makedirs(bin_dir)
        os.makedirs(os.path.join(build, "dos"))
        emulator = os.path.join(bin_dir, "qemu-system-i386")
        with open(emulator, "w") as f:
            f.write(STAND_IN_EMULATOR)
        os.chmod(emulator, 0o755)
        os.symlink(os.path.join(BUILD, "tkw-modem"), os.path.join(build, "tkw-modem"))
        # The runner reads the rates from the build's catalogue.
        os.symlink(CATALOGUE, os.path.join(build, "tkw_catalogue.py"))
        subprocess.run(["mformat", "-C", "-f", "1440", "-i",
                        os.path.join(build, "dos", "tkw-boot.img"), "::"], check=True)
        self.build = build
        self.bin_dir = bin_dir

    def start(self, keep):
        work = tempfile.mkdtemp(dir=self.dir, prefix="work-")
        pid_file = os.path.join(work, "emulator.pid")
        env = dict(os.environ, PATH=self.bin_dir + os.pathsep + os.environ["PATH"],
                   TMPDIR=work, TKW_STAND_IN_PID=pid_file)
        command = [sys.executable, os.path.join(SOURCE, "targets", "boot", "tkw_boot.py"),
                   "--build=" + self.build, "--timeout=3600"] + (["--keep"] if keep else [])
        runner = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  start_new_session=True)
        self.addCleanup(self.end_all, runner)
        self.assertTrue(wait_until(lambda: os.path.exists(pid_file) or runner.poll() is not None,
                                   RUNNER_LIMIT), "the stand-in emulator never started")
        if runner.poll() is not None:
            self.fail("the runner ended: %s" % runner.stderr.read().decode(errors="replace"))
        # Its emulator and its modem.
        self.assertTrue(wait_until(lambda: len(children_of(runner.pid)) == 2, RUNNER_LIMIT),
                        children_of(runner.pid))
        return runner, work, children_of(runner.pid)

    def end_all(self, runner):
        """Whatever a failed test left running."""
        for pid in children_of(runner.pid):
            os.kill(pid, signal.SIGKILL)
        if runner.poll() is None:
            runner.kill()
        runner.wait()
        runner.stderr.close()

    def test_signals_end_the_emulator_and_the_modem(self):
        cases = [(signal.SIGTERM, False), (signal.SIGINT, False), (signal.SIGHUP, False),
                 (signal.SIGTERM, True)]
        for signum, keep in cases:
            with self.subTest(signal=signum.name, keep=keep):
                runner, work, children = self.start(keep)
                runner.send_signal(signum)
                self.assertEqual(runner.wait(timeout=RUNNER_LIMIT), -signum)
                left = [pid for pid in children if alive(pid)]
                for pid in left:
                    os.kill(pid, signal.SIGKILL)
                self.assertEqual(left, [], "the emulator or the modem still runs")
                folders = [name for name in os.listdir(work) if name.startswith("tkw-boot-")]
                self.assertEqual(len(folders), 1 if keep else 0, folders)
                self.assertEqual(runner.stderr.read(), b"")


if __name__ == "__main__":
    unittest.main()
