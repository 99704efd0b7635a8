"""What a record holds, and how it is made: the adapter's lasting identity
from the kernel, the download's facts from the device's event stream, and
its outcome from the fleet (or, when the fleet is gone, from the events
alone).
"""

import datetime
import json
import os
import subprocess
import uuid

from . import schema, store

BY_ID = "/dev/serial/by-id"
SYS_TTY = "/sys/class/tty"
# The USB device is a few levels above the tty in sysfs (interface, device).
USB_LEVELS = 4
EVENTS_NAME = "events.jsonl"


def new_id():
    return str(uuid.uuid4())


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc)


def shown(text):
    """A name as it can be printed and written in any record: bytes that are
    not UTF-8 (a device name is any bytes) and control characters escaped."""
    text = text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    return "".join(c if c.isprintable() else c.encode("unicode_escape").decode("ascii")
                   for c in text)


# ------------------------------------------------------------ the adapter


def _read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().strip() or None
    except OSError:
        return None


def adapter_identity(device, by_id=BY_ID, sys_tty=SYS_TTY):
    """What names the adapter behind `device` lastingly, where the kernel
    says it: its /dev/serial/by-id link, USB vendor and product, serial
    number. None for each it does not give (a pseudo-terminal gives none)."""
    identity = {"device_id": None, "usb_vendor": None, "usb_product": None, "usb_serial": None}
    real = os.path.realpath(device)
    try:
        for entry in sorted(os.listdir(by_id)):
            link = os.path.join(by_id, entry)
            if os.path.realpath(link) == real:
                identity["device_id"] = link
                break
    except OSError:
        pass
    folder = os.path.join(sys_tty, os.path.basename(real), "device")
    if not os.path.exists(folder):
        return identity
    folder = os.path.realpath(folder)
    for _ in range(USB_LEVELS):
        vendor = _read(os.path.join(folder, "idVendor"))
        if vendor:
            identity["usb_vendor"] = vendor
            identity["usb_product"] = _read(os.path.join(folder, "idProduct"))
            identity["usb_serial"] = _read(os.path.join(folder, "serial"))
            break
        folder = os.path.dirname(folder)
    return identity


def tkw_version(tkw):
    """The version `tkw --version` gives ("1.0.0"), or None."""
    try:
        result = subprocess.run([tkw, "--version"], capture_output=True, timeout=30,
                                stdin=subprocess.DEVNULL)
    except (OSError, subprocess.SubprocessError):
        return None
    words = result.stdout.decode("utf-8", "replace").split("\n", 1)[0].split()
    return words[-1] if result.returncode == 0 and words else None


def read_labels(path):
    """A labels file: one "DEVICE=TEXT" a line; "#" begins a comment line.
    Only whole lines count: a last line without its newline may be one that
    is still being written (a label scanned in meanwhile), and a cut label
    must never reach a record. Bytes that are not UTF-8 are kept as Python
    keeps them in file names; the record escapes them."""
    labels = {}
    with open(path, "rb") as f:
        data = f.read()
    lines = data.decode("utf-8", "surrogateescape").split("\n")[:-1]
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if "=" not in line:
            raise ValueError("%s:%d: not DEVICE=TEXT" % (shown(path), number))
        device, text = line.split("=", 1)
        labels[device.strip()] = text.strip()
    return labels


def label_for(device, labels):
    """The label given for `device`, by its path or by any name of the same
    device (a by-id link and the path it leads to are one device)."""
    if device in labels:
        return labels[device]
    real = os.path.realpath(device)
    for name, text in labels.items():
        if os.path.realpath(name) == real:
            return text
    return None


# ------------------------------------------------------------- the events


def read_events(folder):
    """The whole lines of a device folder's event stream (a line cut short
    by a crash is left out)."""
    path = os.path.join(folder, EVENTS_NAME)
    events = []
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return events
    for line in data.split(b"\n")[:-1]:
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if isinstance(event, dict):
            events.append(event)
    return events


def config_outcome(config):
    """What the modem made of orv.cfg (the config phase's end event), as the
    fleet's summary says it: "configured 4/4", "no reply to 4 of 4"."""
    if config is None:
        return ""
    sent = int(config.get("commands", 0))
    answered = int(config.get("answered", 0))
    errors = config.get("errors") or []
    if sent == 0:
        return "no commands"
    parts = []
    if answered < sent:
        parts.append("no reply to %d of %d" % (sent - answered, sent))
    if errors:
        parts.append("ERROR to %d of %d (%s)" % (len(errors), sent,
                                                 ", ".join(shown(e) for e in errors)))
    return "; ".join(parts) or "configured %d/%d" % (answered, sent)


def facts(events):
    """What the events say of the download, as record columns."""
    out = {"switches": None, "rate": None, "clock": None, "firmware_name": None,
           "firmware_version": None, "firmware_crc": None, "firmware_package": None,
           "modem_ident": None, "phases": None, "bytes_sent": None, "xoff_pauses": None,
           "longest_pause_s": None, "config": None}
    phases, begun = {}, {}
    sent = {}
    pauses, longest = None, None
    for event in events:
        kind = event.get("event")
        if kind == "start":
            out["switches"] = json.dumps(event.get("switches", []))
            out["rate"] = event.get("rate")
            out["clock"] = event.get("clock")
            firmware = event.get("firmware")
            if isinstance(firmware, dict):
                for key in ("name", "version", "crc", "package"):
                    out["firmware_" + key] = firmware.get(key)
        elif kind == "phase":
            name = " ".join(w for w in (event.get("stage"), event.get("phase")) if w)
            if event.get("edge") == "begin":
                begun[name] = event.get("t", 0.0)
            elif name in begun:
                phases[name] = round(event.get("t", 0.0) - begun.pop(name), 3)
            if event.get("edge") != "end":
                continue
            if event.get("phase") == "looking" and "ident" in event:
                out["modem_ident"] = " ".join("%02X" % b for b in event["ident"])
            if event.get("phase") == "image":
                sent[event.get("stage")] = event.get("sent", 0)
                if "xoff" in event:
                    pauses = (pauses or 0) + event["xoff"]
                    longest = max(longest or 0.0, event.get("longest_xoff_s", 0.0))
            if event.get("phase") == "config" and "replies" in event:
                out["config"] = json.dumps(event["replies"])
        elif kind == "progress":
            sent[event.get("stage")] = max(sent.get(event.get("stage"), 0), event.get("sent", 0))
    if phases:
        out["phases"] = json.dumps(phases)
    if events:
        out["bytes_sent"] = sum(sent.values())
    out["xoff_pauses"] = pauses
    out["longest_pause_s"] = None if longest is None else round(longest, 3)
    return out


def success_status():
    import tkw_catalogue  # beside the package, where the programs are
    return tkw_catalogue.STATUS["Success"]


def outcome_from_events(events):
    """The outcome as the fleet's summary would give it, from the events
    alone (the fleet that followed them is gone); None before their end."""
    end = next((e for e in reversed(events) if e.get("event") == "end"), None)
    if end is None:
        return None
    message, reason = "", ""
    config = None
    for event in events:
        kind = event.get("event")
        if kind == "message":
            message = event.get("text", "")
        elif kind == "device-gone":
            where = " ".join(w for w in (event.get("stage", ""), event.get("phase", "")) if w)
            reason = "device went away (%s) in %s after %s bytes sent" % (
                event.get("reason", ""), where or "no phase", event.get("sent", 0))
        elif kind == "phase" and event.get("phase") == "config" and event.get("edge") == "end":
            config = event
    if end.get("signal") and not reason:
        reason = "tkw ended by signal %d" % end["signal"]
    good = end.get("exit") == 0 and end.get("status") == success_status()
    ended = store.parse_time(end["utc"]) if end.get("utc") else None
    return {"result": "ok" if good else ("stopped" if end.get("signal") else "failed"),
            "status": end.get("status"), "exit_code": end.get("exit"),
            "message": reason or message, "seconds": end.get("wall_s"),
            "ended_at": ended, "config_outcome": config_outcome(config)}


def make_record(base, events, outcome):
    """One record: `base` (what was known as the download began: id,
    station, device, adapter, label, folder, trace, tkw version, start),
    the facts its events give, and its outcome."""
    record = {name: None for name in schema.COLUMN_NAMES}
    record.update({k: v for k, v in base.items() if k in record})
    record.update(facts(events))
    record.update({k: v for k, v in outcome.items() if k in record})
    started = base.get("started_at")
    ended = outcome.get("ended_at")
    seconds = outcome.get("seconds")
    if isinstance(started, str):
        started = store.parse_time(started)
    if isinstance(ended, str):
        ended = store.parse_time(ended)
    if ended is None and started is not None and seconds is not None:
        ended = started + datetime.timedelta(seconds=seconds)
    if started is None and ended is not None:
        started = ended - datetime.timedelta(seconds=seconds or 0.0)
    if seconds is None and started is not None and ended is not None:
        seconds = (ended - started).total_seconds()
    record["started_at"] = store.utc_text(started) if started else None
    record["ended_at"] = store.utc_text(ended) if ended else None
    record["seconds"] = None if seconds is None else round(seconds, 3)
    return record
