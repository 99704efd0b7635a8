#!/usr/bin/env python3
"""A fleet stopped mid-download, four ways, and what it leaves behind.

    bench/fleet_stop.py BUILD_DIR [--devices=8] [--after=8] [--ways=ctrl-c,sighup,head,kill-9]

For each way: N tkw-modem pseudo-terminals, one tkw-fleet over them at
115,200 bit/s on the real clock, stopped once every device is sending its
code image (or --after seconds, whichever comes first):

  ctrl-c   Ctrl-C typed at the terminal the fleet runs in (a tmux pane)
  sighup   SIGHUP to the fleet (a closed SSH session)
  head     the fleet's output piped into `head -1`
  kill-9   SIGKILL to the fleet

Then it waits for the fleet's tkw processes to end and prints, per way: how
long the last one took to go, how many were left after 15 s, how many
pseudo-terminals' settings differ from before, how many device folders'
events end with `end`, and whether the summary (where one was written)
agrees with the folders.
"""

import argparse
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from fleet import start_modem  # bench/fleet.py, beside this one


def settings(pty):
    return subprocess.run(["stty", "-g", "-F", pty], capture_output=True,
                          text=True, check=True).stdout.strip()


def tkw_processes(ptys):
    """The pids of tkw processes whose command line names one of these ptys."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if not argv or os.path.basename(argv[0]) != b"tkw":
            continue
        if any(("--port=" + p).encode() in argv for p in ptys):
            found.append(int(pid))
    return found


def events(folder):
    path = os.path.join(folder, "events.jsonl")
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        lines = f.read().splitlines()
    out = []
    for line in lines:
        try:
            out.append(json.loads(line))
        except ValueError:
            out.append({"event": "<half line>"})
    return out


def all_sending_code(out, count):
    if not os.path.isdir(out):
        return False
    sending = 0
    for name in os.listdir(out):
        folder = os.path.join(out, name)
        if os.path.isdir(folder) and any(e.get("event") == "progress" and e.get("stage") == "code"
                                         for e in events(folder)):
            sending += 1
    return sending >= count


def check_summary(out):
    """None when there is no summary; else the number of devices on which the
    summary and the device's folder disagree."""
    path = os.path.join(out, "summary.json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        summary = json.load(f)
    disagree = 0
    for device in summary["devices"]:
        ends = [e for e in events(os.path.join(out, device["folder"]))
                if e.get("event") == "end"]
        if not ends:
            disagree += 1
            continue
        end = ends[-1]
        expected = "ok" if end.get("exit") == 0 and end.get("status") == 20 else (
            "stopped" if "signal" in end else "failed")
        if device["result"] != expected or device["exit"] != end.get("exit"):
            disagree += 1
    counted = summary["good"] + summary["failed"] + summary["stopped"]
    if counted != len(summary["devices"]):
        disagree += 1
    return disagree


def run_way(way, build, count, after, work):
    modems = [start_modem(os.path.join(build, "tkw-modem"),
                          os.path.join(work, "modem-%s-%d.log" % (way, i)))
              for i in range(count)]
    ptys = [m[1] for m in modems]
    before = {p: settings(p) for p in ptys}
    out = os.path.join(work, "fleet-" + way)
    fleet = [os.path.join(build, "tkw-fleet"), "--out", out] + ptys + ["--", "/q", "/b=11"]
    env = {k: v for k, v in os.environ.items() if not k.startswith("TKW_")}
    session = "tkw-stop-%d" % os.getpid()
    proc = None
    fleet_exit = None
    if way in ("ctrl-c", "sighup"):
        # A real terminal: the fleet draws its live table there, and Ctrl-C
        # is the terminal's own (the line discipline's) signal.
        done = os.path.join(work, "exit-" + way)
        shell = "%s; echo $? > %s" % (" ".join(shlex.quote(a) for a in fleet), shlex.quote(done))
        subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "160", "-y", "50",
                        "env", "-u", "TKW_CLOCK", "bash", "-c", shell], check=True)
    else:
        command = " ".join(shlex.quote(a) for a in fleet[:1] + ["--plain"] + fleet[1:])
        if way == "head":
            done = os.path.join(work, "exit-" + way)
            command += " | head -1; echo ${PIPESTATUS[0]} > " + shlex.quote(done)
        proc = subprocess.Popen(["bash", "-c", "exec " + command if way == "kill-9" else command],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
    started = time.monotonic()
    while way != "head" and time.monotonic() - started < after and not all_sending_code(out, count):
        time.sleep(0.1)
    busy_at_stop = len(tkw_processes(ptys))
    # Shows that tkw had changed the settings that must come back.
    changed_while_running = sum(1 for p in ptys if settings(p) != before[p])
    stopped_at = time.monotonic()
    if way == "ctrl-c":
        subprocess.run(["tmux", "send-keys", "-t", session, "C-c"], check=True)
    elif way == "sighup":
        pane_pid = subprocess.run(["tmux", "list-panes", "-t", session, "-F", "#{pane_pid}"],
                                  capture_output=True, text=True).stdout.split()[0]
        fleet_pid = subprocess.run(["pgrep", "-P", pane_pid, "-f", "tkw-fleet"],
                                   capture_output=True, text=True).stdout.split()[0]
        os.kill(int(fleet_pid), signal.SIGHUP)
    elif way == "kill-9":
        proc.send_signal(signal.SIGKILL)
    # head: head -1 ends by itself after the fleet's first line.
    last_gone = None
    while time.monotonic() - stopped_at < 15:
        if not tkw_processes(ptys):
            last_gone = time.monotonic() - stopped_at
            break
        time.sleep(0.05)
    left = len(tkw_processes(ptys))
    if way == "head":
        proc.wait(timeout=15)
        proc = None
    if proc is not None:
        try:
            fleet_exit = proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            fleet_exit = "hung"
    else:
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not os.path.exists(done):
            time.sleep(0.05)
        if os.path.exists(done):
            with open(done) as f:
                fleet_exit = int(f.read().strip() or -1)
        if way != "head":
            subprocess.run(["tmux", "kill-session", "-t", session], capture_output=True)
    changed = sum(1 for p in ptys if settings(p) != before[p])
    folders = [os.path.join(out, n) for n in sorted(os.listdir(out))
               if os.path.isdir(os.path.join(out, n))] if os.path.isdir(out) else []
    ended = sum(1 for f in folders if events(f) and events(f)[-1].get("event") == "end")
    disagree = check_summary(out)
    for modem, _, log in modems:
        modem.send_signal(signal.SIGTERM)
        modem.wait()
        log.close()
    return {
        "way": way, "busy": busy_at_stop, "during": changed_while_running, "gone_s": last_gone, "left": left,
        "changed": changed, "folders": len(folders), "ended": ended,
        "summary": "none" if disagree is None else ("agrees" if disagree == 0
                                                    else "%d disagree" % disagree),
        "exit": fleet_exit,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--devices", type=int, default=8)
    parser.add_argument("--after", type=float, default=8.0)
    parser.add_argument("--ways", default="ctrl-c,sighup,head,kill-9")
    args = parser.parse_args()
    if shutil.which("tmux") is None:
        sys.exit("fleet_stop: tmux is needed for the terminal ways")
    work = tempfile.mkdtemp(prefix="tkw-bench-stop-")
    try:
        print("%-8s %12s %14s %10s %9s %15s %11s %12s %6s" % (
            "way", "tkw at stop", "pty raw at stop", "last gone", "tkw left",
            "pty not as found", "events end", "summary", "exit"))
        for way in args.ways.split(","):
            r = run_way(way, os.path.abspath(args.build), args.devices, args.after, work)
            gone = "%.2f s" % r["gone_s"] if r["gone_s"] is not None else "> 15 s"
            print("%-8s %12d %14d %10s %9d %15d %11s %12s %6s" % (
                r["way"], r["busy"], r["during"], gone, r["left"], r["changed"],
                "%d/%d" % (r["ended"], r["folders"]), r["summary"], r["exit"]))
            sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
