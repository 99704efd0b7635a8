"""The slots file: one slot a line, checked whole before the station starts.

    # slot  port                                                   options
    1       /dev/serial/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-port0
    2       /dev/serial/by-id/usb-FTDI_FT232R_A10K3-if00-port0   switches="/q /b=11"
    fixture rfc2217://10.0.0.7:4001

A slot is named by the connector it is wired to, so its port is best given by
a stable name: by-path (the physical socket, which stays when an adapter is
swapped), by-id, a plain path, or a network port (rfc2217://HOST:PORT). A
port that is not plugged in now is no fault: its slot is shown as missing
until it appears. Every fault is collected, each with file:line, so that one
look at the messages mends the whole file.
"""

import os
import re
import shlex

from tkw_records import files

# Slot names go into URLs and records as they are.
SLOT_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,31}")
NETWORK_PORT = re.compile(r"rfc2217://(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+):(\d{1,5})")
KEYS = ("switches", "config", "start")
# start=auto: the slot starts by itself as its port appears (a bench's
# adapter plugged in), as tkw-fleet --watch does.
STARTS = ("auto", "manual")
# A slots file is a few lines a slot; anything larger is a mistake.
MAX_BYTES = 1024 * 1024


class SlotsError(ValueError):
    """The file's faults, one "FILE:LINE: reason" a line."""

    def __init__(self, faults):
        super().__init__("\n".join(faults))
        self.faults = faults


class SlotSpec:
    """One slot as the file gives it."""

    def __init__(self, name, port, switches=None, config=None, line=0):
        self.name = name
        self.port = port
        self.switches = switches  # None: the station's own
        self.config = config
        self.auto = False
        self.line = line

    def __eq__(self, other):
        return isinstance(other, SlotSpec) and self.key() == other.key()

    def key(self):
        return (self.name, self.port, tuple(self.switches or ()), self.config, self.auto)

    def __repr__(self):
        return "SlotSpec(%r, %r)" % (self.name, self.port)


def is_network_port(port):
    return port.startswith("rfc2217://")


def port_problem(port):
    """Why `port` can be no slot's port at all; "" when it can."""
    if is_network_port(port):
        found = NETWORK_PORT.fullmatch(port)
        if not found or not 0 < int(found.group(2)) < 65536:
            return "%s is not rfc2217://HOST:PORT" % port
        return ""
    if not port.startswith("/"):
        return "%s: give the port as an absolute path (/dev/serial/by-path/...)" % port
    return ""


def present(port):
    """Whether the slot's port is there now. A network port is taken as
    there: only a connection would tell, and tkw makes that."""
    return is_network_port(port) or os.path.exists(port)


def same_device(port):
    """What two names of one device have in common: a by-path and a by-id
    link to one adapter are the same port."""
    if is_network_port(port):
        return port.lower()
    return os.path.realpath(port) if os.path.exists(port) else port


def parse(text, source="slots"):
    """The slots of a file's text, in its order; SlotsError with every fault."""
    faults = []
    slots = []
    names = {}
    ports = {}
    for number, raw in enumerate(text.splitlines(), 1):
        where = "%s:%d" % (source, number)
        try:
            words = shlex.split(raw, comments=True)
        except ValueError as error:
            faults.append("%s: %s" % (where, error))
            continue
        if not words:
            continue
        if len(words) < 2:
            faults.append("%s: slot %s has no port" % (where, words[0]))
            continue
        name, port, options = words[0], words[1], words[2:]
        if not SLOT_NAME.fullmatch(name):
            faults.append("%s: %r is no slot name (letters, digits, . _ -; at most 32)"
                          % (where, name))
            continue
        problem = port_problem(port)
        if problem:
            faults.append("%s: %s" % (where, problem))
            continue
        spec = SlotSpec(name, port, line=number)
        bad = False
        for option in options:
            key, equals, value = option.partition("=")
            if not equals or key not in KEYS:
                faults.append("%s: unknown key %r (known: %s)" % (where, key, ", ".join(KEYS)))
                bad = True
            elif key == "switches":
                spec.switches = value.split()
            elif key == "start":
                if value not in STARTS:
                    faults.append("%s: start=%s: give start=auto or start=manual" % (where, value))
                    bad = True
                spec.auto = value == "auto"
            elif key == "config":
                if not os.path.isabs(value):
                    value = os.path.join(os.path.dirname(os.path.abspath(source)), value)
                spec.config = value
        if name in names:
            faults.append("%s: slot %s is named twice (first on line %d)"
                          % (where, name, names[name]))
            bad = True
        device = same_device(port)
        if device in ports:
            faults.append("%s: port %s is named twice (first on line %d)"
                          % (where, port, ports[device]))
            bad = True
        names.setdefault(name, number)
        ports.setdefault(device, number)
        if not bad:
            slots.append(spec)
    if faults:
        raise SlotsError(faults)
    if not slots:
        raise SlotsError(["%s: no slots" % source])
    return slots


def read(path):
    """The slots of the file `path`; SlotsError for its faults or OSError
    (a folder, a FIFO, whose open would wait for a writer, or a device)."""
    with files.open_regular(path) as f:
        data = f.read(MAX_BYTES + 1)
    if len(data) > MAX_BYTES:
        raise SlotsError(["%s: more than %d bytes: no slots file" % (path, MAX_BYTES)])
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        line = data[:error.start].count(b"\n") + 1
        raise SlotsError(["%s:%d: not UTF-8" % (path, line)])
    if "\0" in text:
        # No path or switch holds one; the kernel would cut the name there.
        raise SlotsError(["%s:%d: a NUL byte" % (path, text[:text.index("\0")].count("\n") + 1)])
    return parse(text, path)


BY_PATH = "/dev/serial/by-path"
BY_ID = "/dev/serial/by-id"


def listed_ports(by_path=BY_PATH, by_id=BY_ID):
    """What is plugged in, as slots lines to paste: one per by-path name,
    numbered in order, its by-id name (when it has one) as a comment."""
    ids = {}
    try:
        for entry in sorted(os.listdir(by_id)):
            link = os.path.join(by_id, entry)
            ids.setdefault(os.path.realpath(link), link)
    except OSError:
        pass
    try:
        entries = sorted(os.listdir(by_path))
    except OSError:
        entries = []
    lines = []
    for number, entry in enumerate(entries, 1):
        link = os.path.join(by_path, entry)
        line = "%-3d %s" % (number, shlex.quote(link))
        other = ids.get(os.path.realpath(link))
        if other:
            line += "  # %s" % other
        lines.append(line)
    return lines
