#!/usr/bin/env python3
"""Whole downloads on four PCs through tkw-modem, on the wall clock.

    bench/boot.py BUILD_DIR [--rates=9600,19200,38400,57600,115200] [--runs=5]
                  [--machines=emulated,qemu,bochs,dosbox] [--busy=0]
    bench/boot.py BUILD_DIR --probe

For each bit rate and PC: tkw on the emulated PC (a pseudo-terminal to the
modem), the boot disk on QEMU and on Bochs (targets/boot/tkw_boot.py), TKW.EXE in
DOSBox (a TCP link, as bench/dosbox.py). --runs downloads at 115,200 bit/s,
one at the other rates. Prints one table: runs that succeeded, wall time
(median, and the range), the line's limit (the bytes the PC sends in a
download, ten bits each at the rate), the modem's receive-buffer peak, its
XOFFs and the bytes lost to overrun in the code stage (the largest of the
runs), and the bytes it kept past a late XOFF.

--probe runs the UART probe (tests/probe/) on QEMU, Bochs (with both of
its clock settings) and DOSBox and prints what each answered.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "targets", "boot"))
sys.path.insert(0, HERE)
import tkw_boot  # noqa: E402
import dosbox  # noqa: E402

# Bit rate -> its /b= switch, from the catalogue's rate table (main fills it
# in from the build tree).
SWITCH = {}
MACHINES = ["emulated", "qemu", "bochs", "dosbox"]
BITS_PER_CHARACTER = 10
LIMIT = 600


class Run:
    def __init__(self, ok, wall, stages):
        self.ok = ok
        self.wall = wall
        code = [s for s in stages if s["stage"] == "code"]
        self.code = code[-1] if code else None


def parse_stages(lines):
    result = tkw_boot.BootResult()
    result.modem_lines = lines
    return result.stages()


def bytes_sent(build, rate, work):
    """What the PC sends in a whole download at `rate`: from a trace of a
    download on the fast clock."""
    trace = os.path.join(work, "line-%d.trace" % rate)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TKW_")}
    subprocess.run([os.path.join(build, "tkw"), "--fast", "--trace=" + trace, "/q", SWITCH[rate]],
                   env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True,
                   timeout=120)
    with open(trace) as f:
        return sum(1 for line in f if " PC> " in line)


def run_emulated(build, rate, work):
    modem = tkw_boot.Modem(os.path.join(build, "tkw-modem"), work, rate, pty=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TKW_")}
    start = time.monotonic()
    try:
        done = subprocess.run([os.path.join(build, "tkw"), "--port=" + modem.path, "/q",
                               SWITCH[rate]], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=LIMIT)
        wall = time.monotonic() - start
        time.sleep(0.5)
        return Run(done.returncode == 0, wall, parse_stages(modem.stage_lines()))
    finally:
        modem.stop()


def run_emulator(build, emulator, rate):
    drive = "floppy" if emulator == "qemu" else "disk"
    result = tkw_boot.run(build, emulator=emulator, switches="/q " + SWITCH[rate], drive=drive,
                          timeout=LIMIT)
    # From the program's start to its exit line: the emulator's own start
    # and the boot are not the download's.
    return Run(result.exit_code == 0, result.wall, result.stages())


def run_dosbox(build, rate, work):
    program = shutil.which("dosbox")
    if not program:
        sys.exit("bench: dosbox is not installed (tools/setup.sh installs it)")
    log = os.path.join(work, "dosbox-modem.log")
    modem, port = dosbox.start_modem(os.path.join(build, "tkw-modem"), str(rate), log)
    try:
        drive = os.path.join(work, "c")
        shutil.rmtree(drive, ignore_errors=True)
        os.makedirs(drive)
        shutil.copy(os.path.join(build, "dos", "TKW.EXE"), os.path.join(drive, "TKW.EXE"))
        conf = os.path.join(work, "dosbox.conf")
        with open(conf, "w") as out:
            out.write(dosbox.DOSBOX_CONF.format(port=port, drive=drive,
                                                rate=SWITCH[rate].upper()))
        env = {k: v for k, v in os.environ.items() if not k.startswith("SDL_")}
        env.update(SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", HOME=work)
        start = time.monotonic()
        subprocess.run([program, "-conf", conf], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=LIMIT)
        wall = time.monotonic() - start
        time.sleep(0.5)
        with open(os.path.join(drive, "OUT.TXT"), errors="replace") as text:
            ok = "Modem reports successful download!" in text.read()
        with open(log) as text:
            lines = [line.strip() for line in text if " stage at " in line]
        return Run(ok, wall, parse_stages(lines))
    finally:
        modem.terminate()
        modem.wait()


def row(machine, rate, runs, limit):
    walls = [r.wall for r in runs]
    codes = [r.code for r in runs if r.code]
    ok = sum(1 for r in runs if r.ok)
    median = statistics.median(walls)
    peak = max((c["peak"] for c in codes), default=0)
    xoffs = max((c["xoffs"] for c in codes), default=0)
    overrun = max((c["overrun"] for c in codes), default=0)
    late = max((c["late_xoff"] for c in codes), default=0)
    spread = "%.1f-%.1f" % (min(walls), max(walls)) if len(walls) > 1 else ""
    return ("%-9s %7d %4d/%-2d %7.1f %-11s %7.1f %6.2f %5d %6d %8d %9d" %
            (machine, rate, ok, len(runs), median, spread, limit, median / limit, peak, xoffs,
             overrun, late))


def downloads(args):
    work = tempfile.mkdtemp(prefix="tkw-bench-boot-")
    busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(args.busy)]
    lines = []
    try:
        for rate in args.rates:
            limit = bytes_sent(args.build, rate, work) * BITS_PER_CHARACTER / rate
            runs_at_rate = args.runs if rate == 115200 else 1
            for machine in args.machines:
                runs = []
                for _ in range(runs_at_rate):
                    if machine == "emulated":
                        runs.append(run_emulated(args.build, rate, work))
                    elif machine == "dosbox":
                        runs.append(run_dosbox(args.build, rate, work))
                    else:
                        runs.append(run_emulator(args.build, machine, rate))
                    print("  %s at %d: %.1f s, %s" % (machine, rate, runs[-1].wall,
                                                      "ok" if runs[-1].ok else "FAILED"),
                          file=sys.stderr, flush=True)
                lines.append(row(machine, rate, runs, limit))
    finally:
        for proc in busy:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("machine     bit/s   ok    wall s  range        limit s  ratio  peak  XOFFs  overrun  late XOFF")
    for line in lines:
        print(line)
    print("(code stage figures: the largest of the runs; %d busy processes beside)" % args.busy)


def probe_dosbox(build, work):
    program = shutil.which("dosbox")
    drive = os.path.join(work, "c")
    os.makedirs(drive, exist_ok=True)
    shutil.copy(os.path.join(build, "dos", "PROBE.EXE"), os.path.join(drive, "PROBE.EXE"))
    conf = os.path.join(work, "dosbox.conf")
    with open(conf, "w") as out:
        text = dosbox.DOSBOX_CONF.format(port=0, drive=drive, rate="")
        text = re.sub(r"serial2=.*", "serial2=dummy", text)
        text = text.replace("TKW.EXE /Q  >OUT.TXT", "PROBE.EXE >OUT.TXT")
        out.write(text)
    env = {k: v for k, v in os.environ.items() if not k.startswith("SDL_")}
    env.update(SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", HOME=work)
    subprocess.run([program, "-conf", conf], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    with open(os.path.join(drive, "OUT.TXT"), errors="replace") as f:
        return [line.strip()[len("probe "):] for line in f if line.startswith("probe ")]


def probe(args):
    image = os.path.join(args.build, "dos", "tkw-probe.img")
    columns = []
    for name, emulator, clock in (("QEMU", "qemu", None), ("Bochs", "bochs", "realtime"),
                                  ("Bochs slowdown", "bochs", "slowdown")):
        result = tkw_boot.run(args.build, emulator=emulator, drive="disk", image=image,
                              timeout=120, bochs_clock=clock)
        columns.append((name, [l[len("probe "):] for l in result.lines
                               if l.startswith("probe ")]))
    work = tempfile.mkdtemp(prefix="tkw-bench-probe-")
    try:
        columns.append(("DOSBox", probe_dosbox(args.build, work)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    table = {}
    order = []
    for name, lines in columns:
        for line in lines:
            key, _, value = line.partition(" ")
            if key not in table:
                table[key] = {}
                order.append(key)
            table[key][name] = value
    print("%-24s" % "observation" + "".join("%-16s" % name for name, _ in columns))
    for key in order:
        print("%-24s" % key + "".join("%-16s" % table[key].get(name, "-") for name, _ in columns))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--rates", help="bit rates, comma-separated (default: every /b= rate)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--machines", default=",".join(MACHINES))
    parser.add_argument("--busy", type=int, default=0)
    parser.add_argument("--probe", action="store_true")
    args = parser.parse_args()
    facts = tkw_boot.catalogue(args.build)
    SWITCH.update({rate: "/b=" + key for key, rate in facts.RATES.items()})
    args.rates = [int(r) for r in args.rates.split(",")] if args.rates else sorted(SWITCH)
    unknown = [r for r in args.rates if r not in SWITCH]
    if unknown:
        sys.exit("bench: %s: no rate TKW knows" % ", ".join(str(r) for r in unknown))
    args.machines = args.machines.split(",")
    if args.probe:
        probe(args)
    else:
        downloads(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
