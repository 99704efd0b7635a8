"""The one reading of a tkw run's event stream (tkw --events), for every
Python program: the fleet's rows and summaries, the records, tkw-records add
and the recovery after a killed fleet all fold the same lines the same way,
so that no two of them can tell one run differently.

A stream is read in whole lines: a last line without its newline (a crash
cut it short, or tkw is still writing it) is said (`Lines.cut`), never taken
as an event. A line that is no JSON object (not UTF-8, a number, longer than
LINE_LIMIT) is skipped: readers ignore what they do not know.

`Run` folds the events into what the run did; `Run.result` is the one rule
for its outcome (doc/fleets.md, "A run's result").
"""

import json
import math

import tkw_catalogue  # beside this module, where the programs are

# A line of an event stream longer than this is no event of tkw's: skipped
# unread, so that no stream can make its reader hold more than this at once.
LINE_LIMIT = 1 << 20
# More distinct phases or stages than any tkw run has: a stream that names
# more is not tkw's, and what is kept of it stays bounded.
MAX_NAMES = 100

OK, FAILED, STOPPED = "ok", "failed", "stopped"
SUCCESS_STATUS = tkw_catalogue.STATUS["Success"]
IMAGE_PHASE = "image"
CONFIG_PHASE = "config"
LOOKING_PHASE = "looking"


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def is_number(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return False
    try:
        return math.isfinite(value)
    except OverflowError:
        return False


def brief(value):
    """A value as a reason quotes it: short, and safe on any terminal."""
    try:
        text = json.dumps(value, default=repr)
    except (ValueError, RecursionError):
        text = "?"
    return shown(text if len(text) <= 40 else text[:37] + "...")


def _escaped(c):
    code = ord(c)
    if 0xDC80 <= code <= 0xDCFF:
        # A byte that was not UTF-8, as Python keeps it from argv and paths.
        return "\\x%02x" % (code - 0xDC00)
    return c.encode("unicode_escape").decode("ascii")


def shown(text):
    """A name as it can be printed and written in any record: bytes that are
    not UTF-8 (a device name is any bytes), control characters (ESC, NUL, a
    newline) and characters that change how a line reads (U+202E) escaped.
    Escaping twice changes nothing."""
    return "".join(c if c.isprintable() else _escaped(c) for c in text)


# ------------------------------------------------------------- the lines


def event_of(line):
    """The event a whole line holds, or None for a line that holds none."""
    try:
        event = json.loads(line)
    except (ValueError, RecursionError):
        return None
    return event if isinstance(event, dict) else None


class Lines:
    """Bytes of a stream, as they come, to its events: only whole lines are
    taken. `cut` is what follows the last newline so far: a line being
    written, or one a crash cut short once the stream has ended."""

    def __init__(self):
        self.cut = b""
        self._skipping = False  # inside a line over LINE_LIMIT

    def feed(self, chunk):
        """The events of the whole lines `chunk` completes."""
        if not chunk:
            return []
        events = []
        *lines, rest = (self.cut + chunk).split(b"\n")
        for line in lines:
            if self._skipping:
                self._skipping = False
                continue
            if len(line) > LINE_LIMIT:
                continue
            event = event_of(line)
            if event is not None:
                events.append(event)
        if len(rest) > LINE_LIMIT:
            self._skipping, rest = True, b""
        self.cut = rest
        return events


def read_stream(f, lines=None):
    """The events of a stream (a file opened in binary), a line at a time, so
    that a stream of any length costs little memory. `lines` (a Lines) holds
    its cut last line once the stream is read."""
    lines = lines if lines is not None else Lines()
    while True:
        line = f.readline(LINE_LIMIT + 1)
        if not line:
            return
        if len(line) > LINE_LIMIT:
            while line and not line.endswith(b"\n"):
                line = f.readline(LINE_LIMIT)
            continue
        if not line.endswith(b"\n"):
            lines.cut = line
            return
        event = event_of(line)
        if event is not None:
            yield event


def cut_line_text(cut):
    """What a reader says of a cut last line; "" when there is none."""
    if not cut:
        return ""
    return "its last line (%d bytes) has no newline: cut short, not taken" % len(cut)


# ----------------------------------------------------------------- the run


def device_gone_text(gone):
    """A device-gone event as the run's reason says it."""
    where = " ".join(w for w in (gone.get("stage", ""), gone.get("phase", ""))
                     if isinstance(w, str) and w)
    sent = gone.get("sent", 0)
    return "device went away (%s) in %s after %s bytes sent" % (
        shown(str(gone.get("reason", ""))), where or "no phase",
        sent if is_int(sent) else brief(sent))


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


def stall_limits():
    """{status: (seconds, what ran out)} for each modem limit that a stall of
    tkw's own can make run out, from the catalogue (MODEM_LIMITS_S): a
    catalogue that names no limit gives none, and no stall line is said."""
    gap = getattr(tkw_catalogue, "MODEM_INTER_GAP_STATUS", None)
    limits = {}
    for status, seconds in (getattr(tkw_catalogue, "MODEM_LIMITS_S", None) or {}).items():
        if is_int(status) and is_number(seconds):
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
    if not is_number(stall) or not is_int(status):
        return ""
    limit = stall_limits().get(status)
    if limit is None or stall <= limit[0]:
        return ""
    held = "%.1f" % stall
    if float(held) <= limit[0]:
        # 2.04 s is no "2.0 s" beside a 2 s limit.
        held = "%.2f" % stall
    return "tkw was held up for %s s; the modem's %g s %s ran out" % (held, limit[0], limit[1])


def result_of(exit_code, status, signal, stopped=False):
    """The one rule for a run's result:

    - ok: it ended with exit code 0 and the status Success;
    - stopped: else, when a signal ended it (the end event's signal, or the
      process's own death by one when it wrote no end), whoever sent it, or
      the fleet stopped it before it ended;
    - failed: every other end.

    Who sent a signal is not in the events, and a run read from its events
    alone (tkw-records add, the recovery after a killed fleet) must read as
    the fleet that followed it read it: a signal is a stop, never the
    modem's failure."""
    if exit_code == 0 and is_int(status) and status == SUCCESS_STATUS:
        return OK
    if signal or stopped:
        return STOPPED
    return FAILED


class Run:
    """A run as its events tell it, one event at a time. A value of the
    wrong kind (a crafted stream) is not taken; `problems` says which and
    why, as (column, why), the column being the record's."""

    def __init__(self, events=()):
        self.count = 0
        self.start = None
        self.end = None
        self.firmware = None  # the start event's: what the run flashes
        # The live view: the phase open, its stage, the image's bytes.
        self.phase = "waiting"
        self.stage = ""
        self.sent = 0
        self.total = 0
        self.progress_at = None  # (time, bytes) of the image's first progress
        self.rate = 0.0
        # The outcome's parts.
        self.status = None
        self.exit = None
        self.signal = None
        self.message = ""
        self.message_status = None
        self.gone = None  # the device-gone event
        self.config_end = None
        self.stall = None  # the end event's stall_s, when it is a number
        # What the record keeps.
        self.begun, self.phases, self.sent_by_stage = {}, {}, {}
        self.pauses, self.longest = None, None
        self.ident = None
        self.replies = None
        self.problems = []
        for event in events:
            self.take(event)

    def problem(self, column, why):
        if all(c != column for c, _ in self.problems):
            self.problems.append((column, why))

    def take(self, event, now=None):
        """Folds one event in; `now` (the follower's clock) measures the
        image's rate."""
        self.count += 1
        kind = event.get("event")
        if kind == "start":
            if self.start is None:
                self.start = event
                self.firmware = event.get("firmware")
        elif kind == "phase":
            self._phase(event, now)
        elif kind == "progress":
            self._progress(event, now)
        elif kind == "message":
            text = event.get("text", "")
            if isinstance(text, str):
                self.message = kept_message(self.message, self.message_status, event)
                self.message_status = event.get("status")
            else:
                self.problem("message", "a message event's text is %s" % brief(text))
        elif kind == "device-gone":
            self.gone = event
        elif kind == "end":
            self._end(event)

    def _progress(self, event, now):
        sent = event.get("sent", 0)
        if not is_int(sent):
            self.problem("bytes_sent", "a progress event's sent is %s" % brief(sent))
            return
        stage = event.get("stage", self.stage)
        self._sent(stage, sent, keep_more=True)
        self.stage = stage if isinstance(stage, str) else self.stage
        self.sent = sent
        total = event.get("total", 0)
        self.total = total if is_int(total) else self.total
        if now is None:
            return
        if self.progress_at is None:
            self.progress_at = (now, sent)
        elif now > self.progress_at[0]:
            self.rate = (sent - self.progress_at[1]) / (now - self.progress_at[0])

    def _sent(self, stage, sent, keep_more):
        key = json.dumps(stage) if not isinstance(stage, str) else stage
        if key not in self.sent_by_stage and len(self.sent_by_stage) >= MAX_NAMES:
            self.problem("bytes_sent", "more than %d stages" % MAX_NAMES)
            return
        self.sent_by_stage[key] = max(self.sent_by_stage.get(key, 0), sent) if keep_more \
            else sent

    def _phase(self, event, now):
        stage, phase, edge = event.get("stage"), event.get("phase"), event.get("edge")
        if any(w is not None and not isinstance(w, str) for w in (stage, phase)):
            self.problem("phases", "a phase event names its phase %s" % brief([stage, phase]))
            return
        if edge == "begin":
            self.phase, self.stage = phase or "", stage or ""
            if phase == IMAGE_PHASE:
                total = event.get("total", 0)
                self.sent, self.total = 0, total if is_int(total) else 0
                self.progress_at = None if now is None else (now, 0)
        name = " ".join(w for w in (stage, phase) if w)
        t = event.get("t", 0.0)
        if edge in ("begin", "end") and not is_number(t):
            self.problem("phases", "%s's t is %s" % (name or "a phase", brief(t)))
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
        if phase == LOOKING_PHASE and "ident" in event:
            ident = event["ident"]
            if isinstance(ident, list) and all(is_int(b) and 0 <= b <= 0xFF for b in ident):
                self.ident = " ".join("%02X" % b for b in ident)
            else:
                self.problem("modem_ident", "the ident is %s, not bytes" % brief(ident))
        if phase == IMAGE_PHASE:
            sent = event.get("sent", 0)
            if is_int(sent):
                self._sent(stage, sent, keep_more=False)
                self.sent = sent
            else:
                self.problem("bytes_sent", "an image's sent is %s" % brief(sent))
            if "xoff" in event:
                xoff, longest = event["xoff"], event.get("longest_xoff_s", 0.0)
                if not is_int(xoff):
                    self.problem("xoff_pauses", "an image's xoff is %s" % brief(xoff))
                else:
                    self.pauses = (self.pauses or 0) + xoff
                if not is_number(longest):
                    self.problem("longest_pause_s",
                                 "an image's longest_xoff_s is %s" % brief(longest))
                else:
                    self.longest = max(self.longest or 0.0, longest)
        if phase == CONFIG_PHASE:
            self.config_end = event
            if "replies" in event:
                if isinstance(event["replies"], list):
                    self.replies = event["replies"]
                else:
                    self.problem("config", "the replies are %s, not a list"
                                 % brief(event["replies"]))

    def _end(self, event):
        self.end = event
        self.status = event.get("status")
        self.exit = event.get("exit")
        self.phase = "done"
        signal = event.get("signal")
        if signal is not None and not is_int(signal):
            self.problem(None, "the end's signal is %s" % brief(signal))
            signal = None
        self.signal = signal or None
        stall = event.get("stall_s")
        self.stall = stall if is_number(stall) else None

    # ------------------------------------------------------- what it says

    @property
    def ended(self):
        return self.end is not None

    @property
    def good(self):
        return is_int(self.exit) and result_of(self.exit, self.status, self.signal) == OK

    def result(self, stopped=False):
        """The run's result by the one rule (result_of); `stopped` when its
        follower stopped it."""
        return result_of(self.exit if is_int(self.exit) else None, self.status, self.signal,
                         stopped)

    def reason(self):
        """Why the run ended as it did, where its events say more than the
        program's last line: the device went away, a signal ended it, or tkw
        itself was held up past the modem's limit; "" otherwise."""
        if self.gone is not None:
            return device_gone_text(self.gone)
        if self.signal:
            return "tkw ended by signal %d" % self.signal
        return stall_line(self.end)

    def text(self):
        """The run's one line: its reason, else its kept message."""
        return self.reason() or self.message

    def config_text(self):
        """The configuration's outcome: "configured 4/4", "no reply to 4 of 4";
        None when the config end's counts are not counts."""
        return config_outcome(self.config_end)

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
                             % brief(firmware))
        if self.count:
            out["bytes_sent"] = sum(self.sent_by_stage.values())
        for column, _ in self.problems:
            if column in out:
                out[column] = None
        return out

    def outcome(self):
        """The outcome from the events alone (the fleet that followed them is
        gone, or never was); None before their end. Its "problems" are what
        could not be taken, as (column, why)."""
        end = self.end
        if end is None:
            return None
        # What the events lack is in `problems` already; these are the outcome's.
        problems = []
        outcome = self.config_text()
        if outcome is None:
            problems.append(("config_outcome", "the config end's counts are %s" % brief(
                [self.config_end.get(k) for k in ("commands", "answered", "errors")])))
        return {"result": self.result(), "status": end.get("status"),
                "exit_code": end.get("exit"), "message": self.text(),
                "seconds": end.get("wall_s"), "ended_at": end.get("utc"),
                "config_outcome": outcome, "problems": problems}


def config_outcome(config):
    """What the modem made of orv.cfg (the config phase's end event), as the
    fleet's summary says it: "configured 4/4", "no reply to 4 of 4"; None
    when the event's counts are not counts."""
    if config is None:
        return ""
    sent = config.get("commands", 0)
    answered = config.get("answered", 0)
    errors = config.get("errors") or []
    if not (is_int(sent) and is_int(answered) and isinstance(errors, list)):
        return None
    if sent == 0:
        return "no commands"
    parts = []
    if answered < sent:
        parts.append("no reply to %d of %d" % (sent - answered, sent))
    if errors:
        parts.append("ERROR to %d of %d (%s)" % (
            len(errors), sent, ", ".join(shown(e if isinstance(e, str) else brief(e))
                                         for e in errors)))
    return "; ".join(parts) or "configured %d/%d" % (answered, sent)
