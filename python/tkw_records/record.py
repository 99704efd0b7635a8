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

from . import files, schema, store

BY_ID = "/dev/serial/by-id"
SYS_TTY = "/sys/class/tty"
# The USB device is a few levels above the tty in sysfs (interface, device).
USB_LEVELS = 4
EVENTS_NAME = "events.jsonl"
# A line of an event stream longer than this is no event of tkw's: skipped
# unread, so that no stream can make its reader hold more than this at once.
LINE_LIMIT = 1 << 20
# A labels file is a line per device: a file larger than this is no labels
# file (a device link, a log given by mistake), and is not read whole.
LABELS_LIMIT = 1 << 20
# The schema's integer columns are 32-bit on PostgreSQL.
INT_MIN, INT_MAX = -(1 << 31), (1 << 31) - 1
# More distinct phases or stages than any tkw run has: a stream that names
# more is not tkw's, and what is kept of it stays bounded.
MAX_NAMES = 100
# The namespace of the ids made from a run's events when tkw gave it none.
RUN_NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "tkw:run")


def new_id():
    return str(uuid.uuid4())


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc)


class RecordError(ValueError):
    """A value that no record can hold; the text says which and why."""


def _escaped(c):
    code = ord(c)
    if 0xDC80 <= code <= 0xDCFF:
        # A byte that was not UTF-8, as Python keeps it from argv and paths.
        return "\\x%02x" % (code - 0xDC00)
    return c.encode("unicode_escape").decode("ascii")


def kept_message(kept, kept_status, event):
    """The run's message after a `message` event: its last line, but for a
    status message of two lines ("ERROR(30) Modem code is corrupted", then
    "Program terminated"), whose ERROR line is what says what happened.
    `kept_status` is the status the kept line came with."""
    text = event.get("text", "")
    if kept.startswith("ERROR(") and event.get("status") == kept_status and \
            not text.startswith("ERROR("):
        return kept
    return text


def shown(text):
    """A name as it can be printed and written in any record: bytes that are
    not UTF-8 (a device name is any bytes), control characters (ESC, NUL, a
    newline) and characters that change how a line reads (U+202E) escaped.
    Escaping twice changes nothing."""
    return "".join(c if c.isprintable() else _escaped(c) for c in text)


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


def stream_events(f, whole_lines_only=False):
    """The events of a stream (a file opened in binary), one line at a time:
    a line that is no JSON object (cut short, not UTF-8, a number, longer than
    LINE_LIMIT) is skipped. With `whole_lines_only`, a last line without its
    newline (a crash cut it short) is left out too."""
    while True:
        line = f.readline(LINE_LIMIT + 1)
        if not line:
            return
        if len(line) > LINE_LIMIT:
            while line and not line.endswith(b"\n"):
                line = f.readline(LINE_LIMIT)
            continue
        if whole_lines_only and not line.endswith(b"\n"):
            return
        try:
            event = json.loads(line)
        except (ValueError, RecursionError):
            continue
        if isinstance(event, dict):
            yield event


def read_events(folder):
    """The whole lines of a device folder's event stream (a line cut short
    by a crash is left out)."""
    path = os.path.join(folder, EVENTS_NAME)
    try:
        with files.open_regular(path) as f:
            return list(stream_events(f, whole_lines_only=True))
    except OSError:
        return []


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return False
    try:
        return math.isfinite(value)
    except OverflowError:
        return False


def _brief(value):
    """A value as a reason quotes it: short, and safe on any terminal."""
    try:
        text = json.dumps(value, default=repr)
    except (ValueError, RecursionError):
        text = "?"
    return shown(text if len(text) <= 40 else text[:37] + "...")


def config_outcome(config):
    """What the modem made of orv.cfg (the config phase's end event), as the
    fleet's summary says it: "configured 4/4", "no reply to 4 of 4"; None
    when the event's counts are not counts."""
    if config is None:
        return ""
    sent = config.get("commands", 0)
    answered = config.get("answered", 0)
    errors = config.get("errors") or []
    if not (_is_int(sent) and _is_int(answered) and isinstance(errors, list)):
        return None
    if sent == 0:
        return "no commands"
    parts = []
    if answered < sent:
        parts.append("no reply to %d of %d" % (sent - answered, sent))
    if errors:
        parts.append("ERROR to %d of %d (%s)" % (
            len(errors), sent, ", ".join(shown(e if isinstance(e, str) else _brief(e))
                                         for e in errors)))
    return "; ".join(parts) or "configured %d/%d" % (answered, sent)


class Digest:
    """What a record needs of a run's events, taken one event at a time so
    that a stream of any length costs little memory: the first start, the
    phases' times, the most bytes sent per stage, the last message, device
    gone and config end, the last end. A value of the wrong kind (a crafted
    stream) is not taken; `problems` says which and why, as (column, why)."""

    def __init__(self, events=()):
        self.start = None
        self.end = None
        self.begun, self.phases, self.sent = {}, {}, {}
        self.pauses, self.longest = None, None
        self.ident = None
        self.replies = None
        self.config_end = None
        self.message = ""
        self.message_status = None
        self.gone = None
        self.count = 0
        self.problems = []
        for event in events:
            self.feed(event)

    def problem(self, column, why):
        if all(c != column for c, _ in self.problems):
            self.problems.append((column, why))

    def feed(self, event):
        self.count += 1
        kind = event.get("event")
        if kind == "start":
            if self.start is None:
                self.start = event
        elif kind == "phase":
            self._phase(event)
        elif kind == "progress":
            sent = event.get("sent", 0)
            if not _is_int(sent):
                self.problem("bytes_sent", "a progress event's sent is %s" % _brief(sent))
            else:
                self._sent(event.get("stage"), sent, keep_more=True)
        elif kind == "message":
            text = event.get("text", "")
            if isinstance(text, str):
                self.message = kept_message(self.message, self.message_status, event)
                self.message_status = event.get("status")
            else:
                self.problem("message", "a message event's text is %s" % _brief(text))
        elif kind == "device-gone":
            self.gone = event
        elif kind == "end":
            self.end = event

    def _sent(self, stage, sent, keep_more):
        key = json.dumps(stage) if not isinstance(stage, str) else stage
        if key not in self.sent and len(self.sent) >= MAX_NAMES:
            self.problem("bytes_sent", "more than %d stages" % MAX_NAMES)
            return
        self.sent[key] = max(self.sent.get(key, 0), sent) if keep_more else sent

    def _phase(self, event):
        stage, phase, edge = event.get("stage"), event.get("phase"), event.get("edge")
        if any(w is not None and not isinstance(w, str) for w in (stage, phase)):
            self.problem("phases", "a phase event names its phase %s" % _brief([stage, phase]))
            return
        name = " ".join(w for w in (stage, phase) if w)
        t = event.get("t", 0.0)
        if edge in ("begin", "end") and not _is_number(t):
            self.problem("phases", "%s's t is %s" % (name or "a phase", _brief(t)))
        elif edge == "begin":
            if name in self.begun or len(self.begun) < MAX_NAMES:
                self.begun[name] = t
        elif name in self.begun:
            if name in self.phases or len(self.phases) < MAX_NAMES:
                self.phases[name] = round(t - self.begun.pop(name), 3)
            else:
                self.problem("phases", "more than %d phases" % MAX_NAMES)
        if edge != "end":
            return
        if phase == "looking" and "ident" in event:
            ident = event["ident"]
            if isinstance(ident, list) and all(_is_int(b) and 0 <= b <= 0xFF for b in ident):
                self.ident = " ".join("%02X" % b for b in ident)
            else:
                self.problem("modem_ident", "the ident is %s, not bytes" % _brief(ident))
        if phase == "image":
            sent = event.get("sent", 0)
            if _is_int(sent):
                self._sent(stage, sent, keep_more=False)
            else:
                self.problem("bytes_sent", "an image's sent is %s" % _brief(sent))
            if "xoff" in event:
                xoff, longest = event["xoff"], event.get("longest_xoff_s", 0.0)
                if not _is_int(xoff):
                    self.problem("xoff_pauses", "an image's xoff is %s" % _brief(xoff))
                else:
                    self.pauses = (self.pauses or 0) + xoff
                if not _is_number(longest):
                    self.problem("longest_pause_s",
                                 "an image's longest_xoff_s is %s" % _brief(longest))
                else:
                    self.longest = max(self.longest or 0.0, longest)
        if phase == "config":
            self.config_end = event
            if "replies" in event:
                if isinstance(event["replies"], list):
                    self.replies = event["replies"]
                else:
                    self.problem("config", "the replies are %s, not a list"
                                 % _brief(event["replies"]))

    def columns(self):
        """The record's columns the events give; JSON columns as values, not
        yet text."""
        out = {"switches": None, "rate": None, "clock": None, "firmware_name": None,
               "firmware_version": None, "firmware_crc": None, "firmware_package": None,
               "modem_ident": self.ident, "phases": self.phases or None, "bytes_sent": None,
               "xoff_pauses": self.pauses, "config": self.replies,
               "longest_pause_s": None if self.longest is None else round(self.longest, 3)}
        start = self.start
        if start is not None:
            out["switches"] = start.get("switches", [])
            out["rate"] = start.get("rate")
            out["clock"] = start.get("clock")
            firmware = start.get("firmware")
            if isinstance(firmware, dict):
                for key in ("name", "version", "crc", "package"):
                    out["firmware_" + key] = firmware.get(key)
            elif firmware is not None:
                self.problem("firmware_name", "the start's firmware is %s, not an object"
                             % _brief(firmware))
        if self.count:
            out["bytes_sent"] = sum(self.sent.values())
        for column, _ in self.problems:
            if column in out:
                out[column] = None
        return out

    def outcome(self):
        """The outcome as the fleet's summary would give it, from the events
        alone (the fleet that followed them is gone); None before their end.
        Its "problems" are what could not be taken, as (column, why)."""
        end = self.end
        if end is None:
            return None
        problems = []
        reason = ""
        if self.gone is not None:
            where = " ".join(w for w in (self.gone.get("stage", ""), self.gone.get("phase", ""))
                             if isinstance(w, str) and w)
            sent = self.gone.get("sent", 0)
            reason = "device went away (%s) in %s after %s bytes sent" % (
                shown(str(self.gone.get("reason", ""))), where or "no phase",
                sent if _is_int(sent) else _brief(sent))
        signal = end.get("signal")
        if signal is not None and not _is_int(signal):
            problems.append((None, "the end's signal is %s" % _brief(signal)))
            signal = None
        if signal and not reason:
            reason = "tkw ended by signal %d" % signal
        if not reason:
            reason = stall_line(end)
        good = _is_int(end.get("exit")) and end.get("exit") == 0 and \
            _is_int(end.get("status")) and end.get("status") == success_status()
        outcome = config_outcome(self.config_end)
        if outcome is None:
            problems.append(("config_outcome", "the config end's counts are %s" % _brief(
                [self.config_end.get(k) for k in ("commands", "answered", "errors")])))
        return {"result": "ok" if good else ("stopped" if signal else "failed"),
                "status": end.get("status"), "exit_code": end.get("exit"),
                "message": reason or self.message, "seconds": end.get("wall_s"),
                "ended_at": end.get("utc"), "config_outcome": outcome,
                "problems": problems}

    def run_id(self):
        """The run's record id: the start event's run (a UUID tkw gives each
        run) when it is one, else one made from the start and end events, so
        that the same stream always gives the same id."""
        run = self.start.get("run") if self.start else None
        if isinstance(run, str) and _is_uuid(run):
            return run
        parts = []
        for event in (self.start, self.end):
            try:
                parts.append(json.dumps(event, sort_keys=True, separators=(",", ":")))
            except (ValueError, RecursionError):
                parts.append("?")
        return str(uuid.uuid5(RUN_NAMESPACE, "\n".join(parts)))


def _is_uuid(text):
    try:
        return str(uuid.UUID(text)) == text
    except ValueError:
        return False


def facts(events):
    """What the events say of the download, as record columns."""
    out = Digest(events).columns()
    for name in JSON_COLUMNS:
        if out[name] is not None:
            try:
                out[name] = _json_text(out[name])
            except (ValueError, RecursionError):
                out[name] = None
    return out


def success_status():
    import tkw_catalogue  # beside the package, where the programs are
    return tkw_catalogue.STATUS["Success"]


def stall_limits():
    """{status: (seconds, what ran out)} for each modem limit that a stall of
    tkw's own can make run out, from the catalogue (MODEM_LIMITS_S): a
    catalogue that names no limit gives none, and no stall line is said."""
    import tkw_catalogue  # beside the package, where the programs are
    gap = getattr(tkw_catalogue, "MODEM_INTER_GAP_STATUS", None)
    limits = {}
    for status, seconds in (getattr(tkw_catalogue, "MODEM_LIMITS_S", None) or {}).items():
        if _is_int(status) and _is_number(seconds):
            limits[status] = (seconds, "inter-gap limit" if status == gap else
                              "limit (status %d)" % status)
    return limits


def stall_line(end):
    """The one line that says a run failed because tkw itself was held up
    (its emulated PC behind the wall clock) longer than the modem's limit it
    failed on: "tkw was held up for 2.3 s; the modem's 2 s inter-gap limit
    ran out". "" for any other run, a good one with a long stall included:
    the station's hiccup is named only where it cost a download."""
    if not isinstance(end, dict):
        return ""
    stall, status = end.get("stall_s"), end.get("status")
    if not _is_number(stall) or not _is_int(status):
        return ""
    limit = stall_limits().get(status)
    if limit is None or stall <= limit[0]:
        return ""
    held = "%.1f" % stall
    if float(held) <= limit[0]:
        # 2.04 s is no "2.0 s" beside a 2 s limit.
        held = "%.2f" % stall
    return "tkw was held up for %s s; the modem's %g s %s ran out" % (held, limit[0], limit[1])


def outcome_from_events(events):
    """The outcome as the fleet's summary would give it, from the events
    alone (the fleet that followed them is gone); None before their end."""
    return Digest(events).outcome()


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
    the facts its events (a list, or a Digest) give, and its outcome.

    Every column is one both back ends take: text escaped as shown() does,
    integers of 32 bits, finite reals. A value that cannot be is left out
    and said at the end of the message; with `strict`, RecordError says why
    instead."""
    digest = events if isinstance(events, Digest) else Digest(events)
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
