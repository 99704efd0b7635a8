"""Where a fleet's devices come from: the paths given, tkw's listing of the
serial ports (--match VID:PID), or a command of one's own
(--device-source), looked at again and again with --watch; and the stable
names (/dev/serial/by-id) the table shows them by.
"""

import json
import os
import signal
import subprocess
import time

from tkw_events import shown

BY_ID = "/dev/serial/by-id"
# How long a --device-source command may take, and how often the fleet
# looks whether it is stopping meanwhile.
SOURCE_SECONDS = 30.0
SOURCE_CHECK_SECONDS = 0.1


def by_id_names():
    """Real device path to its stable /dev/serial/by-id name."""
    names = {}
    try:
        entries = os.listdir(BY_ID)
    except OSError:
        return names
    for entry in sorted(entries):
        link = os.path.join(BY_ID, entry)
        names.setdefault(os.path.realpath(link), link)
    return names


def listed_ports(text):
    """The ports of tkw --list-ports=json: [(path, "vvvv:pppp" or "")]."""
    ports = []
    for port in json.loads(text):
        ids = ""
        if port.get("vendor_id") and port.get("product_id"):
            ids = ("%s:%s" % (port["vendor_id"], port["product_id"])).lower()
        ports.append((port["path"], ids))
    return ports


def listing_source(tkw, matches):
    """The devices whose adapter type is one of `matches`, from tkw's listing;
    (paths, what went wrong or "")."""
    wanted = {m.lower() for m in matches}

    def source():
        try:
            result = subprocess.run([tkw, "--list-ports=json"], capture_output=True,
                                    timeout=30)
            ports = listed_ports(os.fsdecode(result.stdout))
        except (OSError, subprocess.SubprocessError) as error:
            return [], "%s --list-ports=json: %s" % (shown(tkw), error)
        except (ValueError, KeyError, TypeError):
            return [], "%s --list-ports=json: %s" % (shown(tkw), last_line(result.stderr) or
                                                     "no listing")
        return [path for path, ids in ports if ids in wanted], ""

    return source


def last_line(data):
    lines = [l for l in data.decode("utf-8", "replace").splitlines() if l.strip()]
    return lines[-1].strip() if lines else ""


def command_source(command, stopped=lambda: False, timeout=SOURCE_SECONDS):
    """A device source of one's own: a command that prints one path a line;
    (paths, what went wrong or ""). It runs in a process group of its own,
    ended whole when it takes longer than `timeout` or when `stopped()`
    says the fleet is stopping: a hanging command neither holds up Ctrl-C
    nor leaves a child behind."""

    def source():
        try:
            proc = subprocess.Popen(command, shell=True, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    start_new_session=True)
        except OSError as error:
            return [], "--device-source: %s" % error
        deadline = time.monotonic() + timeout
        while True:
            try:
                stdout, stderr = proc.communicate(timeout=SOURCE_CHECK_SECONDS)
                break
            except subprocess.TimeoutExpired:
                if not stopped() and time.monotonic() < deadline:
                    continue
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass
            proc.communicate()
            if stopped():
                return [], ""
            return [], "--device-source command gave no answer in %g seconds" % timeout
        if proc.returncode != 0:
            said = last_line(stderr)
            return [], "--device-source command failed with exit code %d%s" % (
                proc.returncode, ": " + shown(said) if said else "")
        # Device paths are bytes to the kernel: kept as Python keeps file names.
        return [line.strip() for line in os.fsdecode(stdout).splitlines()
                if line.strip()], ""

    return source
