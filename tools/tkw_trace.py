#!/usr/bin/python3
"""tkw-trace: a summary and a timeline picture of a tkw line trace (TKW_TRACE).

Reads the trace alone: the phases of the download, how the line was used while
an image went out, the line faults, the first byte that broke the protocol and
the status the run must have ended with. --svg/--png draw the run as a timeline.
"""

import argparse
import bisect
import sys

# The loader's side of the protocol, as the downloader's guard header has it.
ENTRY_SEQUENCE = (0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69, 0xE1, 0x78, 0xB4, 0x4B)
READY_ANSWERS = frozenset((0x8A, 0x9B, 0xAC))
PROBE_BYTE = 0x5C
PROBE_SEND_RATE = 19200
PROBE_ECHO_RATE = 9600
SELECTORS = {0x02: ("loader", (0xD2, 0x2D)), 0x04: ("code", (0xE4, 0x4E))}
REFUSAL = 0x00
PLATFORMS = frozenset((13, 12, 2, 9))
XON, XOFF = 0x11, 0x13
ERASING, ERASED, SUCCESS = 21, 22, 20
CR = 0x0D

TICK = 65536 / 1193182  # seconds: the PC's timer tick
DRAIN_LIMIT = 180 * TICK
# After a byte from the modem ends the sending, only what the transmit ring
# still holds follows, back to back. The PC's next byte after a verdict comes
# no sooner than the reset pause (23 ticks) or the restart delay (72 ticks).
TAIL_GAP = 8 * TICK

# What tkw prints for a status: "ERROR(nn) ..." for the errors, a line of its
# own for the others; any other status reads "ERROR(31) Unknown message
# encountered", whatever its number.
ERROR_MESSAGES = {
    13: "Modem not responding",
    15: "Handshake failed",
    16: "Modem platform not compatible with TKW",
    18: "Modem target country not compatible with TKW",
    24: "Modem reports bad line checksum",
    25: "Modem reports bad CRC",
    26: "Modem reports inter-gap timeout",
    27: "Modem reports block erase error",
    28: "Modem reports write error",
    29: "Modem reports bad programming voltage",
}
LINE_MESSAGES = {
    14: "Handshake complete",
    20: "Modem reports successful download!",
    21: "Erasing *FLASH* memory",
    22: "Erasure complete!",
}
UNEXPECTED_BYTE = 32


def message_of(status):
    if status in ERROR_MESSAGES:
        return "ERROR(%02d) %s" % (status, ERROR_MESSAGES[status])
    if status in LINE_MESSAGES:
        return LINE_MESSAGES[status]
    return "ERROR(31) Unknown message encountered"


def meaning_of(status):
    if status == UNEXPECTED_BYTE:
        return "a byte from the modem that means nothing while an image is sent"
    if status in ERROR_MESSAGES or status == SUCCESS:
        return None
    return "the byte the modem sent, as the status"


def exit_code_of(status):
    if status == SUCCESS:
        return 0
    code = status & 0xFF
    return 31 if code == 0 else code


def hexbyte(value):
    return "%02X" % value


class TraceError(Exception):
    pass


# ---- the kinds of trace line ------------------------------------------------
#
# A line is "<time> <line> <kind> ...". Each kind has a parser, which turns the
# words of a line into an event, and names the method of Analysis that takes
# the event. One more kind of line is one parser, one entry in KINDS and one
# method; a line of a kind that is not here is counted and reported, never
# fatal, and so is a line that does not parse.


def parse_byte(words):
    # <rate> <hex> <char>[ garbled <hex>]
    rate = int(words[3])
    value = int(words[4], 16)
    if not 0 <= value <= 0xFF:
        raise ValueError("not a byte")
    received = value
    garbled = False
    if len(words) >= 8 and words[6] == "garbled":
        garbled = True
        received = int(words[7], 16)
    return rate, value, received, garbled


def parse_rate(words):
    return int(words[3])


def parse_noise(words):
    # noise PC> flip <sent> <got> | drop <sent> | insert <extra>
    way, what = words[3], words[4]
    values = [int(w, 16) for w in words[5:]]
    if way not in ("PC>", "PC<") or what not in ("flip", "drop", "insert") or not values:
        raise ValueError("bad noise line")
    return way, what, values


def parse_adapter(words):
    # adapter release <count> full|timer: a USB adapter's packet toward the PC
    what, count, why = words[3], int(words[4]), words[5]
    if what != "release" or count < 1 or why not in ("full", "timer"):
        raise ValueError("bad adapter line")
    return count, why


KINDS = {
    "PC>": (parse_byte, "on_tx"),
    "PC<": (parse_byte, "on_rx"),
    "rate": (parse_rate, "on_rate"),
    "noise": (parse_noise, "on_noise"),
    "adapter": (parse_adapter, "on_adapter"),
}
# The downloader's line is the first that carries one of these.
LINE_CHOOSING_KINDS = frozenset(("PC>", "PC<"))


class Phase:
    __slots__ = ("name", "start", "end", "tx", "rx", "line", "notes")

    def __init__(self, name, start, line):
        self.name = name
        self.start = start
        self.end = start
        self.tx = 0
        self.rx = 0
        self.line = line
        self.notes = []


class Anomaly:
    def __init__(self, time, line, phase, text, status):
        self.time, self.line, self.phase, self.text, self.status = time, line, phase, text, status


class Transmission:
    def __init__(self, stage, rate):
        self.stage = stage
        self.rate = rate
        self.first = None
        self.last = None
        self.count = 0
        self.longest_gap = 0.0
        self.longest_gap_at = None
        self.pauses = []  # (start, end, open)


class Analysis:
    """Follows the download as the PC sees its line, event by event."""

    def __init__(self):
        self.com = None
        self.rates = {}  # line -> current rate
        self.rate_history = {}  # line -> [(time, rate)]
        self.handlers = {kind: (parser, getattr(self, method)) for kind, (parser, method) in KINDS.items()}
        self.rate_changes = []  # (time, rate) of the traced line
        self.user_rate = None
        self.phases = []
        self.phase = None
        self.anomalies = []
        self.status = None  # the status the run ended with, once known
        self.state = "start"
        self.stage = None
        self.stage_count = 0
        self.platform_matched = False
        self.flow_control = False
        self.xoff_since = None
        self.xoff_line = None
        self.pauses = []  # every XOFF pause: (start, end, never lifted)
        self.xoff_sending = None  # the image being sent when the pause began
        self.transmissions = []
        self.sending = None
        self.pending = None  # a modem byte during the sending, not yet judged
        self.tx_times = []
        self.rx_times = []
        self.garbled = []  # (time, line, value sent, read, rate, uart rate)
        self.noise = []  # (time, line, way, what, values)
        self.adapter_packets = []  # (time, line, count, why)
        self.other_lines = {}  # other COM line -> bytes
        self.unknown = {}  # kind -> [count, first line]
        self.malformed = []  # line numbers
        self.lines = 0
        self.first_time = None
        self.last_time = None
        self.discarded = 0
        self.ident = []
        self.selector = []
        self.erase = []
        self.config_line = bytearray()
        self.config_reply = bytearray()
        self.config_count = 0
        self.after_end = 0
        self.refusal_due = False
        self.tx_values = []
        self.rx_values = []
        self.tx_rates = []
        self.rx_rates = []
        self.ready_seen = False
        self.ignored_before_ready = 0
        self.entry_index = 0

    # ---- phases and anomalies ----

    def open_phase(self, name, time, line):
        if self.phase is not None:
            self.phase.end = max(self.phase.end, time)
        self.phase = Phase(name, time, line)
        self.phases.append(self.phase)
        return self.phase

    def staged(self, name):
        return "%s: %s" % (self.stage, name) if self.stage else name

    def anomaly(self, time, line, text, status):
        self.anomalies.append(Anomaly(time, line, self.phase.name if self.phase else "-", text, status))
        if self.status is None:
            self.status = status

    def fail(self, time, line, text, status):
        self.anomaly(time, line, text, status)
        self.state = "ended"

    # ---- events ----

    def feed(self, lineno, words):
        try:
            time = float(words[0])
            com = words[1]
            kind = words[2]
        except (IndexError, ValueError):
            self.malformed.append(lineno)
            return
        handler = self.handlers.get(kind)
        if handler is None:
            entry = self.unknown.setdefault(kind, [0, lineno])
            entry[0] += 1
            return
        try:
            event = handler[0](words)
        except (IndexError, ValueError):
            self.malformed.append(lineno)
            return
        if self.first_time is None:
            self.first_time = time
        self.last_time = time
        if kind == "rate":
            # Every line's rate, for the line that is yet to be chosen.
            self.rates[com] = event
            self.rate_history.setdefault(com, []).append((time, event))
            if com != self.com:
                return
        elif com != self.com:
            if self.com is None and kind in LINE_CHOOSING_KINDS:
                self.com = com
                self.user_rate = self.rates.get(com)
                self.rate_changes = list(self.rate_history.get(com, []))
            else:
                self.other_lines[com] = self.other_lines.get(com, 0) + 1
                return
        handler[1](lineno, time, event)

    def on_rate(self, lineno, time, rate):
        self.rate_changes.append((time, rate))
        if self.state == "ready" and self.ignored_before_ready:
            self.phase.notes.append("%d bytes before the ready answer, ignored" % self.ignored_before_ready)
            self.ignored_before_ready = 0
        if self.state == "probe" and rate == PROBE_ECHO_RATE and self.discarded:
            self.phase.notes.append("%d bytes discarded before the echo" % self.discarded)
            self.discarded = 0
        if self.state == "ready" and rate == PROBE_SEND_RATE:
            if not self.ready_seen:
                self.anomaly(time, lineno, "no ready answer from the modem: the PC gave up waiting", 15)
            self.open_phase(self.staged("probe and echo"), time, lineno)
            self.state = "probe"
        elif self.state == "probe" and rate == PROBE_ECHO_RATE:
            self.state = "echo"
        elif self.state == "echoed":
            self.open_phase(self.staged("identification"), time, lineno)
            self.state = "ident"
            self.ident = []
        elif self.state in ("start", "reset") or self.phase is None:
            self.user_rate = rate
        if self.phase is not None:
            self.phase.notes.append("rate %d at %.6f" % (rate, time))

    def on_noise(self, lineno, time, event):
        way, what, values = event
        self.noise.append((time, lineno, way, what, values))

    def on_adapter(self, lineno, time, event):
        count, why = event
        self.adapter_packets.append((time, lineno, count, why))

    def on_tx(self, lineno, time, event):
        rate, value = event[0], event[1]
        self.tx_times.append(time)
        self.tx_values.append(value)
        self.tx_rates.append(rate)
        self.dispatch_tx(lineno, time, rate, value)

    def dispatch_tx(self, lineno, time, rate, value):
        state = self.state
        if state == "sending":
            self.image_byte(lineno, time, value)
            return
        if state == "ended":
            self.phase.tx += 1
            self.phase.end = time
            self.after_failure_byte(value)
            return
        if state in ("start", "reset"):
            self.new_stage(lineno, time, rate)
        elif state == "config":
            self.config_tx(lineno, time, value)
            return
        phase = self.phase
        phase.tx += 1
        phase.end = time
        state = self.state
        if state == "entry":
            expected = ENTRY_SEQUENCE[self.entry_index] if self.entry_index < len(ENTRY_SEQUENCE) else None
            if value != expected:
                phase.notes.append("byte %s where %s of the entry sequence was due" %
                                   (hexbyte(value), hexbyte(expected) if expected is not None else "none"))
            self.entry_index += 1
            if self.entry_index == len(ENTRY_SEQUENCE):
                self.open_phase(self.staged("ready answer"), time, lineno)
                self.ready_seen = False
                self.state = "ready"
        elif state == "probe":
            if value != PROBE_BYTE:
                phase.notes.append("probe %s, not %s" % (hexbyte(value), hexbyte(PROBE_BYTE)))
        elif state in ("ident", "ident-judged"):
            if state == "ident":
                # The PC stopped waiting for its identification.
                self.judge_ident(lineno, time)
            if self.state == "ended":
                self.after_failure_byte(value)
                return
            phase.tx -= 1
            phase = self.open_phase(self.staged("stage selector"), time, lineno)
            phase.tx = 1
            self.state = "selector"
            self.selector = [value]
            self.check_selector(lineno, time)
        elif state == "selector":
            self.selector.append(value)
            self.check_selector(lineno, time)
        else:
            phase.notes.append("byte %s from the PC at %.6f" % (hexbyte(value), time))

    def after_failure_byte(self, value):
        if self.refusal_due and value == REFUSAL:
            self.phase.notes.append("refusal byte 00")
            self.refusal_due = False
        else:
            self.after_end += 1

    def new_stage(self, lineno, time, rate):
        self.stage_count += 1
        self.stage = "loader" if self.stage_count == 1 else "code" if self.stage_count == 2 else "stage %d" % self.stage_count
        self.user_rate = rate
        if self.state == "reset" and self.phase is not None:
            self.phase.end = time
        self.open_phase(self.staged("entry sequence"), time, lineno)
        self.state = "entry"
        self.entry_index = 0
        self.ignored_before_ready = 0
        self.discarded = 0

    def check_selector(self, lineno, time):
        first = self.selector[0]
        if first == REFUSAL:
            self.phase.notes.append("refusal byte 00")
            self.state = "ended"
            return
        stage, confirm = SELECTORS.get(first, (None, None))
        if stage is None:
            self.fail(time, lineno, "stage selector %s is neither 02 nor 04" % hexbyte(first), 15)
            return
        if len(self.selector) == 1 + len(confirm):
            if tuple(self.selector[1:]) != confirm:
                self.phase.notes.append("confirmation %s, not %s" % (
                    " ".join(map(hexbyte, self.selector[1:])), " ".join(map(hexbyte, confirm))))
            self.open_phase(self.staged("erase reports"), time, lineno)
            self.state = "erase"
            self.erase = []

    def judge_ident(self, lineno, time):
        ident = self.ident
        if len(ident) < 4:
            self.fail(time, lineno, "identification: %d of its 4 bytes came" % len(ident), 15)
            return
        platform, country = ident[1], ident[2]
        if platform in PLATFORMS:
            self.platform_matched = True
        self.phase.notes.append("identification %s" % " ".join(map(hexbyte, ident)))
        self.state = "ident-judged"
        if not self.platform_matched:
            self.fail(time, lineno, "platform identifier %d is not one tkw accepts (13, 12, 2, 9)" % platform, 16)
            self.refusal_due = True
        elif country != 0:
            self.fail(time, lineno, "identification byte 3 is %s, not 00" % hexbyte(country), 15)
            self.refusal_due = True

    def on_rx(self, lineno, time, event):
        rate, value, received, garbled = event
        self.rx_times.append(time)
        self.rx_values.append(received)
        self.rx_rates.append(rate)
        if garbled:
            self.garbled.append((time, lineno, value, received, rate, self.rates.get(self.com)))
        state = self.state
        if self.flow_control and received in (XON, XOFF):
            self.flow(lineno, time, received)
            if self.phase is not None:
                self.phase.rx += 1
            return
        if state == "sending":
            self.phase.rx += 1
            self.phase.end = time
            if self.pending is None:
                sending = self.sending
                # The modem judges an image only once it has all of it: a
                # byte while it holds XOFF, or hard on the heels of an image
                # byte, came during the sending, whatever follows it.
                early = self.xoff_since is not None or (
                    sending.last is not None and sending.rate and
                    time - sending.last <= 2 * 10.0 / sending.rate)
                self.pending = (time, lineno, received, garbled, sending.count, early)
            return
        phase = self.phase
        if phase is None:
            phase = self.open_phase("before the entry sequence", time, lineno)
        phase.rx += 1
        phase.end = time
        if state == "start":
            self.anomaly(time, lineno, "byte %s from the modem before the PC sent anything" % hexbyte(received), None)
            self.anomalies[-1].status = None
        elif state == "ready":
            if received in READY_ANSWERS and not self.ready_seen:
                self.ready_seen = True
                phase.notes.append("ready answer %s" % hexbyte(received))
            elif not self.ready_seen:
                self.ignored_before_ready += 1
            else:
                self.discarded += 1
        elif state == "probe":
            self.discarded += 1
        elif state == "echo":
            if garbled:
                self.fail(time, lineno, "garbled echo: %s sent at %d bit/s read as %s" % (hexbyte(value), rate, hexbyte(received)), 15)
            elif received != PROBE_BYTE:
                self.fail(time, lineno, "wrong echo: %s where the probe %s was due" % (hexbyte(received), hexbyte(PROBE_BYTE)), 15)
            else:
                phase.notes.append("echo %s" % hexbyte(received))
                self.state = "echoed"
        elif state == "ident":
            if garbled:
                self.anomaly(time, lineno, "identification byte %d garbled: %s sent at %d bit/s read as %s at %s bit/s" % (
                    len(self.ident) + 1, hexbyte(value), rate, hexbyte(received), self.rates.get(self.com)), None)
            self.ident.append(received)
            if len(self.ident) == 4:
                self.judge_ident(lineno, time)
        elif state == "erase":
            self.erase.append(received)
            if len(self.erase) == 1:
                phase.notes.append("first report %d%s" % (received, " (erasing)" if received == ERASING else ""))
            else:
                if received != ERASED:
                    self.fail(time, lineno, "erase report %d where %d (erasure complete) was due" % (received, ERASED), received)
                else:
                    phase.notes.append("second report 22 (erasure complete)")
                    self.start_sending(lineno, time)
        elif state in ("verdict", "reset"):
            phase.notes.append("byte %s from the modem" % hexbyte(received))
        elif state == "config":
            self.config_reply.append(received)
        elif state == "echoed" or state == "ident-judged" or state == "selector" or state == "entry":
            self.anomaly(time, lineno, "byte %s from the modem where none was due" % hexbyte(received), None)

    # ---- the images ----

    def start_sending(self, lineno, time):
        self.flow_control = True
        self.sending = Transmission(self.stage, self.user_rate)
        self.transmissions.append(self.sending)
        self.open_phase(self.staged("image") if self.stage not in ("loader", "code") else self.stage, time, lineno)
        self.state = "sending"
        self.pending = None

    def image_byte(self, lineno, time, value):
        sending = self.sending
        pending = self.pending
        if pending is not None:
            if not pending[5] and time - pending[0] - self.paused_since(pending[0]) > TAIL_GAP:
                # The sending had ended: that byte was the verdict, and this
                # one opens what follows it.
                self.verdict(*pending[:4])
                self.pending = None
                self.dispatch_tx(lineno, time, sending.rate, value)
                return
            self.byte_while_sending(*pending[:5])
            self.pending = None
            self.dispatch_tx(lineno, time, sending.rate, value)
            return
        if sending.last is not None:
            gap = time - sending.last
            if gap > sending.longest_gap:
                sending.longest_gap = gap
                sending.longest_gap_at = sending.last
        else:
            sending.first = time
        sending.last = time
        sending.count += 1
        self.phase.tx += 1
        self.phase.end = time

    def paused_since(self, since):
        total = 0.0
        for start, end, _ in self.sending.pauses:
            if end > since:
                total += end - max(start, since)
        return total

    def byte_while_sending(self, time, lineno, value, garbled, count):
        status = value if 24 <= value <= 29 else 32
        self.fail(time, lineno, "byte %s from the modem while the %s was being sent (after %d bytes)" % (
            hexbyte(value), self.sending.stage, count), status)

    def verdict(self, time, lineno, value, garbled):
        sending = self.sending
        start = sending.last if sending.last is not None else time
        self.phase.end = start
        phase = self.open_phase(self.staged("verdict"), start, lineno)
        phase.rx = 1
        phase.end = time
        if value != SUCCESS:
            self.fail(time, lineno, "verdict %d on the %s, not 20" % (value, sending.stage), value if value < 128 else value - 256)
            return
        phase.notes.append("verdict 20")
        if sending.stage == "code":
            self.open_phase("modem restart before orv.cfg", time, lineno)
            self.state = "config"
            self.config_count = 0
        else:
            self.open_phase("reset pause", time, lineno)
            self.state = "reset"

    def flow(self, lineno, time, value):
        if value == XOFF:
            if self.xoff_since is None:
                self.xoff_since, self.xoff_line = time, lineno
                self.xoff_sending = self.sending if self.state == "sending" else None
            return
        if self.xoff_since is None:
            return
        pause = (self.xoff_since, time, False)
        self.pauses.append(pause)
        if self.xoff_sending is not None:
            self.xoff_sending.pauses.append(pause)
            if time - self.xoff_since > DRAIN_LIMIT and self.status is None:
                self.anomaly(self.xoff_since, self.xoff_line, "XOFF held %.3f s, past the PC's %.3f s limit" % (
                    time - self.xoff_since, DRAIN_LIMIT), 13)
        self.xoff_since = None

    # ---- orv.cfg ----

    def config_tx(self, lineno, time, value):
        if not self.config_line:
            self.close_config_reply()
            self.config_count += 1
            self.open_phase("orv.cfg line %d" % self.config_count, time, lineno)
        self.phase.tx += 1
        self.phase.end = time
        if value == CR:
            self.phase.notes.append("sent %s" % printable(self.config_line + b"\r"))
            self.config_line = bytearray()
        else:
            self.config_line.append(value)

    def close_config_reply(self):
        if self.config_count and self.config_reply:
            self.phase.notes.append("reply %s" % printable(self.config_reply))
        self.config_reply = bytearray()

    # ---- the end of the trace ----

    def finish(self):
        if self.pending is not None:
            if self.pending[5]:
                self.byte_while_sending(*self.pending[:5])
            else:
                self.verdict(*self.pending[:4])
            self.pending = None
        end = self.last_time if self.last_time is not None else 0.0
        state = self.state
        if self.phase is not None:
            self.phase.end = max(self.phase.end, self.phase.start)
        if self.xoff_since is not None:
            pause = (self.xoff_since, end, True)
            self.pauses.append(pause)
            if self.xoff_sending is not None:
                self.xoff_sending.pauses.append(pause)
            if state == "sending":
                self.anomaly(self.xoff_since, self.xoff_line,
                             "XOFF and no XON: the PC's sending stalled for good", 13)
        if self.status is not None or state == "ended":
            pass
        elif state == "config":
            self.close_config_reply()
            self.status = SUCCESS
        elif self.com is None:
            self.anomaly(end, self.lines, "no byte on any line", None)
        else:
            # The PC always goes on from some states (after a missing ready
            # answer it still sends the probe, after the reset pause the
            # entry sequence): a trace that ends there was cut short, and
            # implies no status.
            cut = "the trace ends early, "
            what = {
                "entry": (cut + "in the entry sequence", None),
                "ready": (cut + "before the PC gave up waiting for a ready answer", None),
                "probe": (cut + "before the PC listened for the echo", None),
                "echo": ("no echo of the probe", 15),
                "echoed": (cut + "before the identification", None),
                "ident": ("identification: %d of its 4 bytes came" % len(self.ident), 15),
                "ident-judged": (cut + "before the stage selector", None),
                "selector": (cut + "in the stage selector", None),
                "erase": ("%d of the 2 erase reports came" % len(self.erase), 13),
                "sending": ("no verdict after the last byte of the %s" % (self.sending.stage if self.sending else "image"), 13),
                "reset": (cut + "in the reset pause", None),
            }.get(state, (cut + "in state %s" % state, None))
            self.anomaly(end, self.lines, what[0], what[1])
        for phase in self.phases:
            if phase.end < phase.start:
                phase.end = phase.start


def printable(data):
    out = []
    for b in data:
        if b == CR:
            out.append("\\r")
        elif b == 0x0A:
            out.append("\\n")
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append("\\x%02X" % b)
    text = "".join(out)
    return "'" + (text if len(text) <= 48 else text[:45] + "...") + "'"


def analyse(path):
    analysis = Analysis()
    feed = analysis.feed
    try:
        stream = open(path, "r", encoding="ascii", errors="replace")
    except OSError as error:
        raise TraceError("%s: %s" % (path, error.strerror))
    with stream:
        lineno = 0
        for lineno, text in enumerate(stream, 1):
            words = text.split()
            if words:
                feed(lineno, words)
        analysis.lines = lineno
    analysis.finish()
    return analysis


# ---- the summary ------------------------------------------------------------


def summary(analysis, name):
    a = analysis
    out = []
    span = (a.last_time or 0.0) - (a.first_time or 0.0)
    out.append("%s: %s lines, %.3f s of virtual time" % (name, format(a.lines, ","), span))
    if a.com is None:
        out.append("no byte on any line")
    else:
        out.append("line %s, PC's rate %s bit/s, %s bytes from the PC, %s to it" % (
            a.com, format(a.user_rate or 0, ","), format(len(a.tx_times), ","), format(len(a.rx_times), ",")))
    out.append("")
    out.append("phases                               start s      end s      PC>    PC<")
    for p in a.phases:
        out.append("  %-32s %10.6f %10.6f %8d %6d" % (p.name, p.start, p.end, p.tx, p.rx))
        if p.notes:
            out.append("      " + "; ".join(p.notes[:6]) + (" ..." if len(p.notes) > 6 else ""))
    for t in a.transmissions:
        out.append("")
        out.append("sending the %s at %s bit/s:" % (t.stage, format(t.rate or 0, ",")))
        if t.count == 0:
            out.append("  no byte sent")
            continue
        # Each byte's time is the end of its stop bit: the first one's
        # character time belongs to the span too.
        duration = t.last - t.first + (10.0 / t.rate if t.rate else 0.0)
        use = (t.count * 10.0 / t.rate / duration * 100.0) if duration > 0 and t.rate else 0.0
        out.append("  %s bytes in %.3f s, line use %.1f %%" % (format(t.count, ","), duration, use))
        during = [p for p in t.pauses if p[0] < t.last]
        if during:
            lengths = [end - start for start, end, _ in during]
            longest = max(range(len(lengths)), key=lambda i: lengths[i])
            out.append("  XOFF pauses: %d, total %.3f s, longest %.3f s from %.6f%s" % (
                len(lengths), sum(lengths), lengths[longest], during[longest][0],
                " (never lifted)" if during[longest][2] else ""))
        else:
            out.append("  XOFF pauses: none")
        after = len(t.pauses) - len(during)
        if after:
            out.append("  XOFF pauses after the last byte: %d" % after)
        if t.longest_gap_at is not None:
            out.append("  longest gap between two bytes: %.6f s from %.6f" % (t.longest_gap, t.longest_gap_at))
    out.append("")
    out.append("line faults:")
    if a.garbled:
        first = a.garbled[0]
        out.append("  garbled bytes (rate mismatch): %d; first at %.6f (line %d): %s sent at %d bit/s read as %s at %s bit/s" % (
            len(a.garbled), first[0], first[1], hexbyte(first[2]), first[4], hexbyte(first[3]), first[5]))
    else:
        out.append("  garbled bytes (rate mismatch): none")
    if a.noise:
        kinds = {}
        for n in a.noise:
            key = "%s %s" % (n[3], n[2])
            kinds[key] = kinds.get(key, 0) + 1
        first = a.noise[0]
        out.append("  noise faults: %d (%s); first at %.6f (line %d): %s %s %s" % (
            len(a.noise), ", ".join("%d %s" % (v, k) for k, v in sorted(kinds.items())),
            first[0], first[1], first[2], first[3], " ".join(map(hexbyte, first[4]))))
    else:
        out.append("  noise faults: none")
    if a.adapter_packets:
        full = sum(1 for p in a.adapter_packets if p[3] == "full")
        out.append("  USB adapter: %d packets toward the PC (%d full, %d by the latency timer), %d bytes, largest %d" % (
            len(a.adapter_packets), full, len(a.adapter_packets) - full,
            sum(p[2] for p in a.adapter_packets), max(p[2] for p in a.adapter_packets)))
    for com, count in sorted(a.other_lines.items()):
        out.append("  %s: %d trace lines on a line the download does not use" % (com, count))
    for kind, (count, first) in sorted(a.unknown.items()):
        out.append("  lines of an unknown kind '%s': %d, first at line %d" % (kind, count, first))
    if a.malformed:
        out.append("  unreadable lines: %d, first at line %d" % (len(a.malformed), a.malformed[0]))
    out.append("")
    first = next((x for x in a.anomalies if x.status is not None), None)
    if first is None and a.anomalies:
        first = a.anomalies[0]
    if first is None:
        out.append("first anomaly: none")
    else:
        out.append("first anomaly: at %.6f s, trace line %d, in %s:" % (first.time, first.line, first.phase))
        out.append("  " + first.text)
    others = [x for x in a.anomalies if x is not first and x.status is None]
    for extra in others[:5]:
        out.append("  also: at %.6f s, trace line %d: %s" % (extra.time, extra.line, extra.text))
    if len(others) > 5:
        out.append("  and %d more" % (len(others) - 5))
    if a.after_end:
        out.append("  %d bytes from the PC after that (what its transmit ring still held)" % a.after_end)
    out.append("")
    status = a.status
    if status is None:
        out.append("final status: unknown (the trace ends before a status is implied)")
    else:
        meaning = meaning_of(status)
        out.append("final status: %d, %s\"%s\" (exit code %d)" % (
            status, meaning + ": " if meaning else "", message_of(status), exit_code_of(status)))
    return "\n".join(out) + "\n"


# ---- the picture ------------------------------------------------------------

PHASE_COLOURS = {
    "entry sequence": "#8dd3c7", "ready answer": "#ffffb3", "probe and echo": "#bebada",
    "identification": "#fb8072", "stage selector": "#80b1d3", "erase reports": "#fdb462",
    "loader": "#b3de69", "code": "#b3de69", "verdict": "#fccde5", "reset pause": "#d9d9d9",
    "modem restart before orv.cfg": "#d9d9d9", "orv.cfg": "#bc80bd",
}


def phase_colour(name):
    short = name.split(": ", 1)[-1]
    for key, colour in PHASE_COLOURS.items():
        if short.startswith(key):
            return colour
    return "#cccccc"


def draw(analysis, out_path, fmt, start=None, end=None, title=None):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np

    a = analysis
    t0 = a.first_time or 0.0
    t1 = a.last_time or 1.0
    lo = t0 if start is None else start
    hi = t1 if end is None else end
    if hi <= lo:
        hi = lo + 1e-3
    width = hi - lo

    fig = plt.figure(figsize=(14, 6.2))
    grid = fig.add_gridspec(4, 1, height_ratios=[2.3, 0.6, 1.2, 1.2], hspace=0.08)
    ax_phase = fig.add_subplot(grid[0])
    ax_rate = fig.add_subplot(grid[1], sharex=ax_phase)
    ax_tx = fig.add_subplot(grid[2], sharex=ax_phase)
    ax_rx = fig.add_subplot(grid[3], sharex=ax_phase)
    ax_phase.set_xlim(lo - width * 0.005, hi + width * 0.01)

    # Phases: a coloured span each; labels in as many rows as keep them apart.
    visible = [p for p in a.phases if p.end >= lo and p.start <= hi]
    ax_phase.set_ylim(0, 1)
    ax_phase.set_yticks([])
    ax_phase.set_ylabel("phases", rotation=0, ha="right", va="center")
    for p in visible:
        left, right = max(p.start, lo), min(max(p.end, p.start + width * 0.0015), hi)
        ax_phase.axvspan(left, right, ymin=0, ymax=0.22, color=phase_colour(p.name), ec="#555555", lw=0.3)
    labels = [(max(p.start, lo), min(p.end, hi), p.name) for p in visible]
    config = [x for x in labels if x[2].startswith("orv.cfg line")]
    if len(config) > 4:
        # A long orv.cfg in a wide view: one label for all its lines.
        labels = [x for x in labels if not x[2].startswith("orv.cfg line")]
        labels.append((config[0][0], config[-1][1], "orv.cfg lines %s to %s" % (
            config[0][2].split()[-1], config[-1][2].split()[-1])))
        labels.sort()
    place_labels(ax_phase, labels, lo, hi, char_width=width / 175.0)

    # Anomalies and the first one.
    judged = [x for x in a.anomalies if lo <= x.time <= hi]
    for x in judged:
        for ax in (ax_phase, ax_rate, ax_tx, ax_rx):
            ax.axvline(x.time, color="red", lw=1.0, ls="--")
    first = next((x for x in a.anomalies if x.status is not None), None)
    if first is not None:
        fig.text(0.5, 0.945, "first anomaly at %.6f s (trace line %d), %s: %s" % (
            first.time, first.line, first.phase, first.text), color="red", fontsize=8.5, ha="center")

    # The line's rate as a band.
    changes = [(t, r) for t, r in a.rate_changes if r]
    ax_rate.set_yticks([])
    ax_rate.set_ylabel("bit/s", rotation=0, ha="right", va="center")
    rate_colours = {9600: "#fde0dd", 19200: "#fa9fb5", 38400: "#c6dbef", 57600: "#9ecae1", 115200: "#6baed6"}
    for i, (t, r) in enumerate(changes):
        t_next = changes[i + 1][0] if i + 1 < len(changes) else t1
        left, right = max(t, lo), min(t_next, hi)
        if right < left:
            continue
        ax_rate.axvspan(left, max(right, left + width * 0.001), color=rate_colours.get(r, "#dddddd"))
        if right - left > width * 0.06:
            ax_rate.text((left + right) / 2, 0.5, format(r, ","), ha="center", va="center", fontsize=7.5)

    # Bytes as density: the share of the line's capacity each direction uses.
    bins = 600
    edges = np.linspace(lo, hi, bins + 1)
    step = edges[1] - edges[0]
    for ax, times, rates, label, colour, way in (
            (ax_tx, a.tx_times, a.tx_rates, "PC to\nmodem", "#2b8cbe", "PC>"),
            (ax_rx, a.rx_times, a.rx_rates, "modem\nto PC", "#e6550d", "PC<")):
        use = line_use(np, times, rates, edges)
        inside = np.asarray(times[bisect.bisect_left(times, lo):bisect.bisect_right(times, hi)], dtype=float)
        # A handful of bytes in a wide view stays visible.
        use = np.where(use > 0, np.maximum(use, 0.08), 0.0)
        shown_use = np.minimum(use, 1.2)
        ax.fill_between(edges, 0, np.append(shown_use, shown_use[-1]), step="post", color=colour, alpha=0.8, lw=0)
        ax.set_ylim(0, 1.25)
        ax.set_yticks([0, 1])
        ax.set_yticklabels(["0", "line\nfull"], fontsize=7)
        ax.set_ylabel(label, rotation=0, ha="right", va="center")
        if 0 < len(inside) <= 400:
            ax.vlines(inside, 0, 0.3, color=colour, lw=0.8)
        if 0 < len(inside) <= 200:
            label_bytes(ax, a.byte_values(way, lo, hi), lo, width)
    # XOFF pauses shaded across both lanes.
    for s, e, never in a.pauses:
        if e >= lo and s <= hi:
            for ax in (ax_tx, ax_rx):
                ax.axvspan(max(s, lo), max(min(e, hi), max(s, lo) + width * 0.001), color="#999999",
                           alpha=0.45, hatch="//" if never else None, lw=0)
    # Line faults.
    shown = [n for n in a.noise if lo <= n[0] <= hi]
    for n in shown:
        ax = ax_tx if n[2] == "PC>" else ax_rx
        ax.plot([n[0]], [1.1], marker="x", color="purple", ms=6)
        if len(shown) <= 20:
            near_end = n[0] > lo + width * 0.85
            ax.text(n[0], 1.1, ("%s %s  " if near_end else "  %s %s") % (n[3], " ".join(map(hexbyte, n[4]))),
                    color="purple", fontsize=7, va="center", ha="right" if near_end else "left")
    for g in a.garbled:
        if lo <= g[0] <= hi:
            ax_rx.plot([g[0]], [1.1], marker="v", color="red", ms=6)
    for ax in (ax_phase, ax_rate, ax_tx):
        plt.setp(ax.get_xticklabels(), visible=False)
    ax_rx.set_xlabel("virtual time, s")
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch
    legend = [Patch(color="#999999", alpha=0.45, label="XOFF pause"),
              Line2D([], [], marker="x", color="purple", ls="", label="noise fault"),
              Line2D([], [], marker="v", color="red", ls="", label="garbled byte"),
              Line2D([], [], color="red", ls="--", label="anomaly")]
    fig.legend(handles=legend, loc="lower left", bbox_to_anchor=(0.07, 0.0), fontsize=7, ncol=4, frameon=False)
    status = a.status
    heading = title or "line trace"
    if status is not None:
        heading += "  -  final status %d (exit code %d)" % (status, exit_code_of(status))
    fig.suptitle(heading, fontsize=10, y=0.985)
    fig.subplots_adjust(left=0.07, right=0.99, top=0.93, bottom=0.11)
    matplotlib.rcParams["svg.fonttype"] = "none"  # labels stay text
    fig.savefig(out_path, format=fmt, dpi=90)
    plt.close(fig)


def place_labels(ax, labels, lo, hi, char_width, rows=14):
    """Labels each (start, end, text) above its span, in the lowest row with
    room for it; a label may stand a little beside its span, with a leader
    line to it, so that the labels of a run of short phases pack closely."""
    rows_end = [lo - 1.0] * rows
    for start, end, text in labels:
        centre = (start + end) / 2.0
        w = (len(text) + 1) * char_width
        if end - start >= w:
            earliest = latest = max(lo, min(centre - w / 2.0, hi - w))  # room enough: centred
        else:
            earliest, latest = max(lo, centre - 1.5 * w), min(centre + 0.5 * w, hi - w)
        place = None
        for i in range(rows):
            left = max(rows_end[i] + char_width, earliest)
            if left <= latest:
                place = (i, left)
                break
        if place is None:
            i = min(range(rows), key=lambda k: rows_end[k])
            place = (i, max(min(centre - w / 2.0, hi - w), lo))
        row, left = place
        rows_end[row] = left + w
        ax.annotate(text, xy=(centre, 0.22), xytext=(left + w / 2.0, 0.27 + row * 0.052), fontsize=7.5,
                    ha="center", va="bottom", arrowprops=dict(arrowstyle="-", lw=0.4, color="#999999"))


def line_use(np, times, rates, edges):
    """The share of each bin's time the line spends on a character: each byte
    occupies the ten bit times before the end of its stop bit."""
    if not times:
        return np.zeros(len(edges) - 1)
    ends = np.asarray(times, dtype=float)
    lengths = 10.0 / np.asarray(rates, dtype=float)
    starts = ends - lengths
    done = np.concatenate(([0.0], np.cumsum(lengths)))
    # Busy time up to each edge: the whole bytes that ended before it, and
    # the part of the one on the line at that moment.
    whole = np.searchsorted(ends, edges, side="right")
    busy = done[whole]
    current = np.minimum(whole, len(ends) - 1)
    partial = np.clip(edges - starts[current], 0.0, lengths[current])
    busy = busy + np.where(whole < len(ends), partial, 0.0)
    return np.diff(busy) / (edges[1] - edges[0])


def label_bytes(ax, values, lo, width):
    """Writes the bytes of a zoom in hexadecimal, a run of close ones as one label."""
    runs = []
    for t, v in values:
        if runs and t - runs[-1][-1][0] < width / 90.0:
            runs[-1].append((t, v))
        else:
            runs.append([(t, v)])
    char_width = width / 190.0
    rows_end = [-1e300, -1e300]
    for run in runs:
        text = " ".join(hexbyte(v) for _, v in run[:10])
        if len(run) > 10:
            text += " +%d" % (len(run) - 10)
        span = (len(text) + 1) * char_width
        near_end = run[0][0] > lo + width * 0.93
        left = run[-1][0] - span if near_end else run[0][0]
        row = next((i for i in (0, 1) if left > rows_end[i]), None)
        if row is None:
            continue  # no room: the density and the ticks still show the bytes
        rows_end[row] = left + span
        ax.text(run[-1][0] if near_end else run[0][0], 0.38 + 0.3 * row, text, fontsize=7,
                ha="right" if near_end else "left", va="bottom",
                family="monospace", bbox=dict(fc="white", ec="none", alpha=0.7, pad=0.5))


def byte_values(self, way, lo, hi):
    # Only for a zoom with few bytes: read them again from the phases' trace
    # would cost a second pass, so the values are kept alongside the times.
    values = self.tx_values if way == "PC>" else self.rx_values
    times = self.tx_times if way == "PC>" else self.rx_times
    i = bisect.bisect_left(times, lo)
    j = bisect.bisect_right(times, hi)
    return list(zip(times[i:j], values[i:j]))


Analysis.byte_values = byte_values


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="tkw-trace",
        description="Summarises a tkw line trace (TKW_TRACE) and draws it as a timeline.")
    parser.add_argument("trace", help="the line trace")
    parser.add_argument("--svg", metavar="OUT", help="draw the timeline as SVG")
    parser.add_argument("--png", metavar="OUT", help="draw the timeline as PNG")
    parser.add_argument("--from", dest="start", type=float, metavar="SECONDS", help="draw from this time")
    parser.add_argument("--to", dest="end", type=float, metavar="SECONDS", help="draw up to this time")
    args = parser.parse_args(argv)
    if args.start is not None and args.end is not None and args.end <= args.start:
        parser.error("--to must be later than --from")
    try:
        analysis = analyse(args.trace)
    except TraceError as error:
        print("tkw-trace: %s" % error, file=sys.stderr)
        return 2
    sys.stdout.write(summary(analysis, args.trace))
    for fmt, out in (("svg", args.svg), ("png", args.png)):
        if out:
            try:
                draw(analysis, out, fmt, args.start, args.end, title=args.trace)
            except ImportError:
                print("tkw-trace: drawing needs matplotlib (Debian: python3-matplotlib)", file=sys.stderr)
                return 2
            except OSError as error:
                print("tkw-trace: %s: %s" % (out, error.strerror), file=sys.stderr)
                return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
