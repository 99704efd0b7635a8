#!/usr/bin/env python3
"""Downloads by TKW.EXE in DOSBox through tkw-modem over TCP, one after another.

    bench/dosbox.py BUILD_DIR [--runs=10] [--rate-switch=/B=115200] [--busy=2]

One tkw-modem listens on a free TCP port; each run starts a headless DOSBox
whose COM2 connects to it as a null-modem link and runs TKW.EXE /Q once.
--busy=N keeps N processes spinning beside them for the whole bench, as a
shared machine would. Prints each run's wall time, TKW.EXE's last line and
the modem's report of the code stage (buffer peak, overrun, bytes kept past
a late XOFF), then how many runs succeeded.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

DOSBOX_CONF = """[sdl]
output=surface
[cpu]
core=normal
cputype=auto
cycles=fixed 10000
[mixer]
nosound=true
[midi]
mpu401=none
mididevice=none
[sblaster]
sbtype=none
[gus]
gus=false
[speaker]
pcspeaker=false
tandy=off
[joystick]
joysticktype=none
[serial]
serial1=disabled
serial2=nullmodem server:127.0.0.1 port:{port} transparent:1
[autoexec]
mount c "{drive}"
c:
TKW.EXE /Q {rate} >OUT.TXT
exit
"""


def start_modem(binary, rate, log_path):
    log = open(log_path, "w")
    proc = subprocess.Popen([binary, "--tcp-listen=0", "--listen-rate=" + rate],
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with open(log_path) as text:
            found = re.search(r"TCP [0-9.]+:(\d+)", text.read())
        if found:
            return proc, int(found.group(1))
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    sys.exit("bench: tkw-modem did not say which port it listens on")


def code_stage_lines(log_path, seen):
    with open(log_path) as text:
        lines = [line.strip() for line in text if "code stage" in line]
    return lines[seen:]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--rate-switch", default="/B=115200")
    parser.add_argument("--busy", type=int, default=0)
    args = parser.parse_args()

    dosbox = shutil.which("dosbox")
    if not dosbox:
        sys.exit("bench: dosbox is not installed (tools/setup.sh installs it)")
    exe = os.path.join(args.build, "dos", "TKW.EXE")
    modem_binary = os.path.join(args.build, "tkw-modem")
    # TKW reads a rate by its first two digits (/B=11 is 115,200 bit/s); the
    # modem must listen at the same one.
    sys.path.insert(0, os.path.abspath(args.build))
    import tkw_catalogue
    rate = tkw_catalogue.RATES.get(args.rate_switch.split("=", 1)[-1][:2])
    if rate is None:
        sys.exit("bench: %s names no rate TKW knows" % args.rate_switch)
    rate = str(rate)

    work = tempfile.mkdtemp(prefix="tkw-bench-dosbox-")
    busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(args.busy)]
    modem_log = os.path.join(work, "modem.log")
    modem, port = start_modem(modem_binary, rate, modem_log)
    succeeded = 0
    seen = 0
    try:
        for run in range(1, args.runs + 1):
            drive = os.path.join(work, "run%d" % run, "c")
            os.makedirs(drive)
            shutil.copy(exe, os.path.join(drive, "TKW.EXE"))
            conf = os.path.join(work, "run%d" % run, "dosbox.conf")
            with open(conf, "w") as out:
                out.write(DOSBOX_CONF.format(port=port, drive=drive, rate=args.rate_switch))
            env = {k: v for k, v in os.environ.items() if not k.startswith("SDL_")}
            env.update(SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy",
                       HOME=os.path.dirname(drive))
            start = time.monotonic()
            with open(os.path.join(work, "run%d" % run, "dosbox.log"), "w") as log:
                subprocess.run([dosbox, "-conf", conf], env=env, stdin=subprocess.DEVNULL,
                               stdout=log, stderr=subprocess.STDOUT, timeout=300)
            wall = time.monotonic() - start
            try:
                with open(os.path.join(drive, "OUT.TXT"), errors="replace") as text:
                    last = [line.strip() for line in text if line.strip()][-1]
            except (OSError, IndexError):
                last = "(no output)"
            if last == "Modem reports successful download!":
                succeeded += 1
            time.sleep(0.5)  # the modem prints its stage line as the stage ends
            lines = code_stage_lines(modem_log, seen)
            seen += len(lines)
            report = lines[-1].split(": ", 1)[-1] if lines else "(no code stage)"
            print("run %2d  %5.1f s  %-40s %s" % (run, wall, last, report), flush=True)
    finally:
        modem.terminate()
        modem.wait()
        for proc in busy:
            proc.kill()
            proc.wait()
    print("%d of %d DOSBox downloads succeeded (%s, %d busy processes beside)"
          % (succeeded, args.runs, args.rate_switch, args.busy))
    shutil.rmtree(work, ignore_errors=True)
    return 0 if succeeded == args.runs else 1


if __name__ == "__main__":
    sys.exit(main())
