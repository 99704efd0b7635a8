"""What a record holds, and how it is made: the adapter's lasting identity
from the kernel, the download's facts from the device's event stream, and
its outcome from the fleet (or, when the fleet is gone, from the events
alone).
"""

import datetime
import json
import math
import os
import subprocess
import uuid

import tkw_events  # beside the package, where the programs are
from tkw_events import shown  # noqa: F401  (the records' name for it)

from . import files, schema, store

BY_ID = "/dev/serial/by-id"
SYS_TTY = "/sys/class/tty"
# The USB device is a few levels above the tty in sysfs (interface, device).
USB_LEVELS = 4
EVENTS_NAME = "events.jsonl"
# A labels file is a line per device: a file larger than this is no labels
# file (a device link, a log given by mistake), and is not read whole.
LABELS_LIMIT = 1 << 20
# The schema's integer columns are 32-bit on PostgreSQL.
INT_MIN, INT_MAX = -(1 << 31), (1 << 31) - 1
# The namespace of the ids made from a run's events when tkw gave it none.
RUN_NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "tkw:run")


def new_id():
    return str(uuid.uuid4())


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc)


class RecordError(ValueError):
    """A value that no record can hold; the text says which and why."""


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
    try:
        real = os.path.realpath(device)
    except ValueError:
        # A name no path can have (a NUL in it, from a crafted stream).
        return identity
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
    with files.open_regular(path) as f:
        data = f.read(LABELS_LIMIT + 1)
    if len(data) > LABELS_LIMIT:
        raise ValueError("%s: larger than a labels file may be (%d bytes)"
                         % (shown(path), LABELS_LIMIT))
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
    try:
        with files.open_regular(path) as f:
            return list(tkw_events.read_stream(f))
    except OSError:
        return []


_is_int, _is_number, _brief = tkw_events.is_int, tkw_events.is_number, tkw_events.brief


def _is_uuid(text):
    try:
        return str(uuid.UUID(text)) == text
    except ValueError:
        return False


def run_id(run):
    """A run's record id: the start event's run (a UUID tkw gives each run)
    when it is one, else one made from the start and end events, so that
    the same stream always gives the same id."""
    start = run.start
    given = start.get("run") if start else None
    if isinstance(given, str) and _is_uuid(given):
        return given
    parts = []
    for event in (start, run.end):
        try:
            parts.append(json.dumps(event, sort_keys=True, separators=(",", ":")))
        except (ValueError, RecursionError):
            parts.append("?")
    return str(uuid.uuid5(RUN_NAMESPACE, "\n".join(parts)))


def facts(events):
    """What the events say of the download, as record columns."""
    out = tkw_events.Run(events).columns()
    for name in JSON_COLUMNS:
        if out[name] is not None:
            try:
                out[name] = _json_text(out[name])
            except (ValueError, RecursionError):
                out[name] = None
    return out


def outcome_from_events(events):
    """The outcome as the fleet's summary would give it, from the events
    alone (the fleet that followed them is gone); None before their end."""
    return tkw_events.Run(events).outcome()


# ------------------------------------------------------------ the record

JSON_COLUMNS = ("switches", "phases", "config")
NOT_NULL_TEXT = ("station", "device")


def _storable_json(value):
    """`value` as a JSON column keeps it: every string escaped as text
    columns are (no NUL, no byte that is not UTF-8, which PostgreSQL's JSON
    refuses too), and only finite numbers."""
    if isinstance(value, str):
        return shown(value)
    if isinstance(value, list):
        return [_storable_json(v) for v in value]
    if isinstance(value, dict):
        return {shown(k): _storable_json(v) for k, v in value.items()}
    if isinstance(value, float) and not math.isfinite(value):
        raise ValueError("%s is no finite number" % value)
    return value


def _json_text(value):
    return json.dumps(_storable_json(value), allow_nan=False)


def _moment(value, column, problems):
    if value is None or isinstance(value, datetime.datetime):
        return value
    if isinstance(value, str):
        try:
            return store.parse_time(value)
        except (ValueError, OverflowError):
            pass
    problems.append((column, "%s is no time" % _brief(value)))
    return None


def _storable(name, value, problems):
    """`value` as column `name` can hold it on both back ends, or None with
    the reason in `problems`."""
    kind = schema.KINDS[name]
    if value is None:
        return None
    if name in JSON_COLUMNS:
        try:
            return _json_text(value)
        except (ValueError, RecursionError) as error:
            why = str(error) if isinstance(error, ValueError) else "nested too deep"
            problems.append((name, why))
            return None
    if kind == "id":
        if isinstance(value, str) and _is_uuid(value):
            return value
        problems.append((name, "%s is no UUID" % _brief(value)))
    elif kind in ("text", "time"):
        if isinstance(value, str):
            return shown(value)
        problems.append((name, "%s is no text" % _brief(value)))
    elif kind == "int":
        if _is_int(value) and INT_MIN <= value <= INT_MAX:
            return value
        problems.append((name, "%s is no 32-bit integer" % _brief(value)))
    elif kind == "real":
        if _is_number(value):
            try:
                return float(value)
            except OverflowError:
                pass
        problems.append((name, "%s is no finite number" % _brief(value)))
    return None


def make_record(base, events, outcome, strict=False):
    """One record: `base` (what was known as the download began: id,
    station, device, adapter, label, folder, trace, tkw version, start),
    the facts its events (a list, or a tkw_events.Run) give, and its outcome.

    Every column is one both back ends take: text escaped as shown() does,
    integers of 32 bits, finite reals. A value that cannot be is left out
    and said at the end of the message; with `strict`, RecordError says why
    instead."""
    digest = events if isinstance(events, tkw_events.Run) else tkw_events.Run(events)
    record = {name: None for name in schema.COLUMN_NAMES}
    record.update({k: v for k, v in base.items() if k in record})
    record.update(digest.columns())
    record.update({k: v for k, v in outcome.items() if k in record})
    problems = list(digest.problems) + list(outcome.get("problems") or [])
    started = _moment(base.get("started_at"), "started_at", problems)
    ended = _moment(outcome.get("ended_at"), "ended_at", problems)
    seconds = outcome.get("seconds")
    if seconds is not None and not _is_number(seconds):
        problems.append(("seconds", "%s is no number" % _brief(seconds)))
        seconds = None
    try:
        if ended is None and started is not None and seconds is not None:
            ended = started + datetime.timedelta(seconds=seconds)
        if started is None and ended is not None:
            started = ended - datetime.timedelta(seconds=seconds or 0.0)
    except OverflowError:
        problems.append(("seconds", "%s seconds from %s is no time" % (
            _brief(seconds), store.utc_text(started or ended))))
    if seconds is None and started is not None and ended is not None:
        seconds = (ended - started).total_seconds()
    if started is None:
        # The column may not be empty: the moment it was recorded stands in.
        if not any(c in ("ended_at", "seconds") for c, _ in problems):
            problems.append(("started_at", "unknown, the time it was recorded given"))
        started = now_utc()
    record["started_at"] = store.utc_text(started)
    record["ended_at"] = store.utc_text(ended) if ended else None
    record["seconds"] = None if seconds is None else round(seconds, 3)
    dropped = {column for column, _ in problems}
    for name in schema.COLUMN_NAMES:
        value = None if name in dropped and name not in ("started_at", "message") \
            else record[name]
        record[name] = _storable(name, value, problems)
    for name in NOT_NULL_TEXT:
        if record[name] is None:
            record[name] = "none"
    if record["id"] is None:
        record["id"] = new_id()
    if problems:
        why = "; ".join("%s: %s" % p if p[0] else p[1] for p in problems)
        if strict:
            raise RecordError(why)
        record["message"] = shown("%s [left out: %s]" % (record["message"] or "", why)).lstrip()
    return record
