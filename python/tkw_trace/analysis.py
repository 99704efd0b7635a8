"""Follows the download as the PC sees its line, event by event: the phases,
the images sent, the line faults, the anomalies and the status implied."""

import enum
from dataclasses import dataclass, field
from typing import List

from . import protocol as p
from .records import (AdapterPacket, Anomaly, Garbled, Noise, OpenPause, Pause, PendingByte, Phase, RateChange,
                      Traffic, Transmission, UnknownLines, character_time, hexbyte)
from .trace_file import LINE_CHOOSING_KINDS, TraceError, Unreadable, UnknownKind, open_trace, parse_line

# After a byte from the modem ends the sending, only what the transmit ring
# still holds follows, back to back. The PC's next byte after a verdict comes
# no sooner than the reset pause (23 ticks) or the restart delay (72 ticks).
TAIL_GAP = 8 * p.TICK


class State(enum.Enum):
    """Where the PC is in the download; the value is how a message names it."""
    START = "start"
    ENTRY = "entry"
    READY = "ready"
    PROBE = "probe"
    ECHO = "echo"
    ECHOED = "echoed"
    IDENT = "ident"
    IDENT_JUDGED = "ident-judged"
    SELECTOR = "selector"
    ERASE = "erase"
    SENDING = "sending"
    RESET = "reset"
    CONFIG = "config"
    ENDED = "ended"


# The PC always goes on from some states (after a missing ready answer it
# still sends the probe, after the reset pause the entry sequence): a trace
# that ends there was cut short, and implies no status. The others are a
# modem that went quiet.
CUT = "the trace ends early, "
END_OF_TRACE = {
    State.ENTRY: (CUT + "in the entry sequence", None),
    State.READY: (CUT + "before the PC gave up waiting for a ready answer", None),
    State.PROBE: (CUT + "before the PC listened for the echo", None),
    State.ECHO: ("no echo of the probe", p.HANDSHAKE_FAILED),
    State.ECHOED: (CUT + "before the identification", None),
    State.IDENT: ("identification: %d of its %d bytes came", p.HANDSHAKE_FAILED),
    State.IDENT_JUDGED: (CUT + "before the stage selector", None),
    State.SELECTOR: (CUT + "in the stage selector", None),
    State.ERASE: ("%d of the %d erase reports came", p.MODEM_NOT_RESPONDING),
    State.SENDING: ("no verdict after the last byte of the %s", p.MODEM_NOT_RESPONDING),
    State.RESET: (CUT + "in the reset pause", None),
}


@dataclass
class Handshake:
    """One stage's handshake as far as it has come."""
    entry_index: int = 0
    ready_seen: bool = False
    ignored_before_ready: int = 0
    discarded: int = 0
    ident: List[int] = field(default_factory=list)
    selector: List[int] = field(default_factory=list)
    erase: List[int] = field(default_factory=list)


@dataclass
class Configuration:
    """orv.cfg as it goes to the modem, line by line."""
    count: int = 0
    line: bytearray = field(default_factory=bytearray)
    sent: bytes = b""  # the last line sent whole
    reply: bytearray = field(default_factory=bytearray)


class Analysis:
    """Follows the download as the PC sees its line, event by event."""

    def __init__(self):
        self.handlers = {kind: getattr(self, method) for kind, method in HANDLERS.items()}
        # The trace.
        self.lines = 0
        self.first_time = None
        self.last_time = None
        self.unknown = {}  # kind -> UnknownLines
        self.malformed = []  # line numbers
        self.read = 0  # lines in the trace's format
        self.end = None  # tkw's end line (EndEvent); None: the trace was cut
        self.end_time = None
        # The lines: the downloader's is the first that carries a byte.
        self.com = None
        self.rates = {}  # line -> current rate
        self.rate_history = {}  # line -> [RateChange]
        self.other_lines = {}  # other line -> trace lines
        self.user_rate = None
        self.rate_changes = []  # RateChange of the downloader's line
        self.sent = Traffic()
        self.received = Traffic()
        self.garbled = []
        self.noise = []
        self.adapter_packets = []
        # The download.
        self.state = State.START
        self.phases = []
        self.phase = None
        self.anomalies = []
        self.status = None  # the status the run ended with, once known
        self.stage = None
        self.stage_count = 0
        self.handshake = Handshake()
        self.platform_matched = False  # once matched, for every later stage
        self.flow_control = False
        self.xoff = None  # OpenPause
        self.pauses = []  # every XOFF pause
        self.transmissions = []
        self.sending = None
        self.pending = None  # PendingByte
        self.config = Configuration()
        self.refusal_due = False
        self.after_end = 0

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

    def first_anomaly(self):
        """The first anomaly that implies a status: the one that ended the run."""
        return next((x for x in self.anomalies if x.status is not None), None)

    def fail(self, time, line, text, status):
        self.anomaly(time, line, text, status)
        self.state = State.ENDED

    # ---- events ----

    def feed(self, lineno, words):
        try:
            time, com, kind, event = parse_line(words)
        except UnknownKind as unknown:
            self.unknown.setdefault(unknown.kind, UnknownLines(0, lineno)).count += 1
            return
        except Unreadable:
            self.malformed.append(lineno)
            return
        self.read += 1
        if kind == "end":
            # Bytes the PC's UART still shifts out may follow it.
            self.end, self.end_time = event, time
            return
        if self.first_time is None:
            self.first_time = time
        self.last_time = time
        if kind == "rate":
            # Every line's rate, for the line that is yet to be chosen.
            self.rates[com] = event.rate
            self.rate_history.setdefault(com, []).append(RateChange(time, event.rate))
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
        self.handlers[kind](lineno, time, event)

    def on_rate(self, lineno, time, event):
        rate = event.rate
        handshake = self.handshake
        self.rate_changes.append(RateChange(time, rate))
        if self.state == State.READY and handshake.ignored_before_ready:
            self.phase.notes.append("%d bytes before the ready answer, ignored" % handshake.ignored_before_ready)
            handshake.ignored_before_ready = 0
        if self.state == State.PROBE and rate == p.PROBE_ECHO_RATE and handshake.discarded:
            self.phase.notes.append("%d bytes discarded before the echo" % handshake.discarded)
            handshake.discarded = 0
        if self.state == State.READY and rate == p.PROBE_SEND_RATE:
            if not handshake.ready_seen:
                self.anomaly(time, lineno, "no ready answer from the modem: the PC gave up waiting",
                             p.HANDSHAKE_FAILED)
            self.open_phase(self.staged(p.PHASE_PROBE), time, lineno)
            self.state = State.PROBE
        elif self.state == State.PROBE and rate == p.PROBE_ECHO_RATE:
            self.state = State.ECHO
        elif self.state == State.ECHOED:
            self.open_phase(self.staged(p.PHASE_IDENT), time, lineno)
            self.state = State.IDENT
            handshake.ident = []
        elif self.state in (State.START, State.RESET) or self.phase is None:
            self.user_rate = rate
        if self.phase is not None:
            self.phase.notes.append("rate %d at %.6f" % (rate, time))

    def on_noise(self, lineno, time, event):
        self.noise.append(Noise(time, lineno, event.way, event.what, event.values))

    def on_adapter(self, lineno, time, event):
        self.adapter_packets.append(AdapterPacket(time, lineno, event.count, event.why))

    def on_tx(self, lineno, time, event):
        sent = self.sent
        sent.times.append(time)
        sent.values.append(event.value)
        sent.rates.append(event.rate)
        self.dispatch_tx(lineno, time, event.rate, event.value)

    def dispatch_tx(self, lineno, time, rate, value):
        state = self.state
        if state == State.SENDING:
            self.image_byte(lineno, time, value)
            return
        if state == State.ENDED:
            self.phase.tx += 1
            self.phase.end = time
            self.after_failure_byte(value)
            return
        if state in (State.START, State.RESET):
            self.new_stage(lineno, time, rate)
        elif state == State.CONFIG:
            self.config_tx(lineno, time, value)
            return
        phase = self.phase
        phase.tx += 1
        phase.end = time
        state = self.state
        if state == State.ENTRY:
            self.entry_byte(lineno, time, value)
        elif state == State.PROBE:
            if value != p.PROBE_BYTE:
                phase.notes.append("probe %s, not %s" % (hexbyte(value), hexbyte(p.PROBE_BYTE)))
        elif state in (State.IDENT, State.IDENT_JUDGED):
            if state == State.IDENT:
                # The PC stopped waiting for its identification.
                self.judge_ident(lineno, time)
            if self.state == State.ENDED:
                self.after_failure_byte(value)
                return
            phase.tx -= 1
            phase = self.open_phase(self.staged(p.PHASE_SELECTOR), time, lineno)
            phase.tx = 1
            self.state = State.SELECTOR
            self.handshake.selector = [value]
            self.check_selector(lineno, time)
        elif state == State.SELECTOR:
            self.handshake.selector.append(value)
            self.check_selector(lineno, time)
        else:
            phase.notes.append("byte %s from the PC at %.6f" % (hexbyte(value), time))

    def after_failure_byte(self, value):
        if self.refusal_due and value == p.REFUSAL:
            self.phase.notes.append("refusal byte %s" % hexbyte(p.REFUSAL))
            self.refusal_due = False
        else:
            self.after_end += 1

    def new_stage(self, lineno, time, rate):
        self.stage_count += 1
        self.stage = p.stage_name(self.stage_count)
        self.user_rate = rate
        if self.state == State.RESET and self.phase is not None:
            self.phase.end = time
        self.open_phase(self.staged(p.PHASE_ENTRY), time, lineno)
        self.state = State.ENTRY
        self.handshake = Handshake()

    def entry_byte(self, lineno, time, value):
        handshake = self.handshake
        sequence = p.ENTRY_SEQUENCE
        expected = sequence[handshake.entry_index] if handshake.entry_index < len(sequence) else None
        if value != expected:
            self.phase.notes.append("byte %s where %s of the entry sequence was due" %
                                    (hexbyte(value), hexbyte(expected) if expected is not None else "none"))
        handshake.entry_index += 1
        if handshake.entry_index == len(sequence):
            self.open_phase(self.staged(p.PHASE_READY), time, lineno)
            handshake.ready_seen = False
            self.state = State.READY

    def check_selector(self, lineno, time):
        selector = self.handshake.selector
        first = selector[0]
        if first == p.REFUSAL:
            self.phase.notes.append("refusal byte %s" % hexbyte(p.REFUSAL))
            self.state = State.ENDED
            return
        stage, confirm = p.SELECTORS.get(first, (None, None))
        if stage is None:
            self.fail(time, lineno, "stage selector %s is neither %s" % (
                hexbyte(first), " nor ".join(hexbyte(b) for b in sorted(p.SELECTORS))), p.HANDSHAKE_FAILED)
            return
        if len(selector) == 1 + len(confirm):
            if tuple(selector[1:]) != confirm:
                self.phase.notes.append("confirmation %s, not %s" % (
                    " ".join(map(hexbyte, selector[1:])), " ".join(map(hexbyte, confirm))))
            self.open_phase(self.staged(p.PHASE_ERASE), time, lineno)
            self.state = State.ERASE
            self.handshake.erase = []

    def judge_ident(self, lineno, time):
        ident = self.handshake.ident
        if len(ident) < p.IDENT_LENGTH:
            self.fail(time, lineno, "identification: %d of its %d bytes came" % (len(ident), p.IDENT_LENGTH),
                      p.HANDSHAKE_FAILED)
            return
        platform, country = ident[p.IDENT_PLATFORM], ident[p.IDENT_COUNTRY]
        if platform in p.PLATFORMS:
            self.platform_matched = True
        self.phase.notes.append("identification %s" % " ".join(map(hexbyte, ident)))
        self.state = State.IDENT_JUDGED
        if not self.platform_matched:
            self.fail(time, lineno, "platform identifier %d is not one tkw accepts (%s)" % (
                platform, ", ".join(map(str, p.PLATFORMS))), p.PLATFORM_NOT_COMPATIBLE)
            self.refusal_due = True
        elif country != p.ACCEPTED_COUNTRY:
            self.fail(time, lineno, "identification byte %d is %s, not %s" % (
                p.IDENT_COUNTRY + 1, hexbyte(country), hexbyte(p.ACCEPTED_COUNTRY)), p.HANDSHAKE_FAILED)
            self.refusal_due = True

    def on_rx(self, lineno, time, event):
        rate, value, received, garbled = event.rate, event.value, event.received, event.garbled
        self.received.add(time, received, rate)
        if garbled:
            self.garbled.append(Garbled(time, lineno, value, received, rate, self.rates.get(self.com)))
        state = self.state
        if self.flow_control and received in (p.XON, p.XOFF):
            self.flow(lineno, time, received)
            if self.phase is not None:
                self.phase.rx += 1
            return
        if state == State.SENDING:
            self.phase.rx += 1
            self.phase.end = time
            if self.pending is None:
                sending = self.sending
                # The modem judges an image only once it has all of it: a
                # byte while it holds XOFF, or hard on the heels of an image
                # byte, came during the sending, whatever follows it.
                early = self.xoff is not None or (
                    sending.last is not None and sending.rate and
                    time - sending.last <= 2 * character_time(sending.rate))
                self.pending = PendingByte(time, lineno, received, garbled, sending.count, early)
            return
        phase = self.phase
        if phase is None:
            phase = self.open_phase(p.PHASE_BEFORE_ENTRY, time, lineno)
        phase.rx += 1
        phase.end = time
        handshake = self.handshake
        if state == State.START:
            self.anomaly(time, lineno, "byte %s from the modem before the PC sent anything" % hexbyte(received),
                         None)
        elif state == State.READY:
            if received in p.READY_ANSWERS and not handshake.ready_seen:
                handshake.ready_seen = True
                phase.notes.append("ready answer %s" % hexbyte(received))
            elif not handshake.ready_seen:
                handshake.ignored_before_ready += 1
            else:
                handshake.discarded += 1
        elif state == State.PROBE:
            handshake.discarded += 1
        elif state == State.ECHO:
            if garbled:
                self.fail(time, lineno, "garbled echo: %s sent at %d bit/s read as %s" % (
                    hexbyte(value), rate, hexbyte(received)), p.HANDSHAKE_FAILED)
            elif received != p.PROBE_BYTE:
                self.fail(time, lineno, "wrong echo: %s where the probe %s was due" % (
                    hexbyte(received), hexbyte(p.PROBE_BYTE)), p.HANDSHAKE_FAILED)
            else:
                phase.notes.append("echo %s" % hexbyte(received))
                self.state = State.ECHOED
        elif state == State.IDENT:
            if garbled:
                self.anomaly(time, lineno, "identification byte %d garbled: %s sent at %d bit/s read as %s at %s bit/s" % (
                    len(handshake.ident) + 1, hexbyte(value), rate, hexbyte(received), self.rates.get(self.com)),
                    None)
            handshake.ident.append(received)
            if len(handshake.ident) == p.IDENT_LENGTH:
                self.judge_ident(lineno, time)
        elif state == State.ERASE:
            self.erase_report(lineno, time, received)
        elif state == State.RESET:
            phase.notes.append("byte %s from the modem" % hexbyte(received))
        elif state == State.CONFIG:
            self.config.reply.append(received)
        elif state in (State.ECHOED, State.IDENT_JUDGED, State.SELECTOR, State.ENTRY):
            self.anomaly(time, lineno, "byte %s from the modem where none was due" % hexbyte(received), None)

    def erase_report(self, lineno, time, value):
        erase = self.handshake.erase
        erase.append(value)
        if len(erase) == 1:
            self.phase.notes.append("first report %d%s" % (value, " (erasing)" if value == p.ERASING else ""))
        elif value != p.ERASED:
            self.fail(time, lineno, "erase report %d where %d (erasure complete) was due" % (value, p.ERASED),
                      p.status_of_byte(value))
        else:
            self.phase.notes.append("second report %d (erasure complete)" % p.ERASED)
            self.start_sending(lineno, time)

    # ---- the images ----

    def start_sending(self, lineno, time):
        self.flow_control = True
        self.sending = Transmission(self.stage, self.user_rate)
        self.transmissions.append(self.sending)
        named = self.stage in (p.LOADER_STAGE, p.CODE_STAGE)
        self.open_phase(self.stage if named else self.staged(p.PHASE_IMAGE), time, lineno)
        self.state = State.SENDING
        self.pending = None

    def image_byte(self, lineno, time, value):
        sending = self.sending
        pending = self.pending
        if pending is not None:
            self.pending = None
            if not pending.early and time - pending.time - sending.paused_since(pending.time) > TAIL_GAP:
                # The sending had ended: that byte was the verdict, and this
                # one opens what follows it.
                self.verdict(pending)
            else:
                self.byte_while_sending(pending)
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

    def byte_while_sending(self, pending):
        value = pending.value
        status = value if value in p.MODEM_ERRORS else p.UNEXPECTED_BYTE
        self.fail(pending.time, pending.line, "byte %s from the modem while the %s was being sent (after %d bytes)" % (
            hexbyte(value), self.sending.stage, pending.count), status)

    def verdict(self, pending):
        time, lineno, value = pending.time, pending.line, pending.value
        sending = self.sending
        start = sending.last if sending.last is not None else time
        self.phase.end = start
        phase = self.open_phase(self.staged(p.PHASE_VERDICT), start, lineno)
        phase.rx = 1
        phase.end = time
        if value != p.SUCCESS:
            self.fail(time, lineno, "verdict %d on the %s, not %d" % (value, sending.stage, p.SUCCESS),
                      p.status_of_byte(value))
            return
        phase.notes.append("verdict %d" % p.SUCCESS)
        if sending.stage == p.CODE_STAGE:
            self.open_phase(p.PHASE_RESTART, time, lineno)
            self.state = State.CONFIG
            self.config.count = 0
        else:
            self.open_phase(p.PHASE_RESET, time, lineno)
            self.state = State.RESET

    def flow(self, lineno, time, value):
        if value == p.XOFF:
            if self.xoff is None:
                self.xoff = OpenPause(time, lineno, self.sending if self.state == State.SENDING else None)
            return
        if self.xoff is None:
            return
        xoff = self.xoff
        pause = Pause(xoff.since, time, False)
        self.pauses.append(pause)
        if xoff.sending is not None:
            xoff.sending.pauses.append(pause)
            if time - xoff.since > p.DRAIN_LIMIT and self.status is None:
                self.anomaly(xoff.since, xoff.line, "XOFF held %.3f s, past the PC's %.3f s limit" % (
                    time - xoff.since, p.DRAIN_LIMIT), p.MODEM_NOT_RESPONDING)
        self.xoff = None

    # ---- orv.cfg ----

    def config_tx(self, lineno, time, value):
        config = self.config
        if not config.line:
            self.close_config_reply()
            config.count += 1
            self.open_phase("%s %d" % (p.PHASE_CONFIG, config.count), time, lineno)
        self.phase.tx += 1
        self.phase.end = time
        if value == p.CR:
            self.phase.notes.append("sent %s" % printable(config.line + bytes((p.CR,))))
            config.sent = bytes(config.line)
            config.line = bytearray()
        else:
            config.line.append(value)

    def close_config_reply(self):
        config = self.config
        if config.count and config.reply:
            self.phase.notes.append("reply %s" % printable(config.reply))
        # A command the modem did not answer: its echo is no answer, and an
        # empty line gets none.
        command = (config.sent or bytes(config.line)).strip()
        answer = [line.strip() for line in config.reply.replace(b"\n", b"\r").split(b"\r")]
        if config.count and command and not any(a and a != command for a in answer):
            self.anomaly(self.phase.start, self.phase.line,
                         "no reply to %s from the modem" % printable(command), None)
        config.sent = b""
        config.reply = bytearray()

    # ---- the end of the trace ----

    def finish(self):
        if self.pending is not None:
            if self.pending.early:
                self.byte_while_sending(self.pending)
            else:
                self.verdict(self.pending)
            self.pending = None
        end = self.last_time if self.last_time is not None else 0.0
        state = self.state
        if self.phase is not None:
            self.phase.end = max(self.phase.end, self.phase.start)
        if self.xoff is not None:
            xoff = self.xoff
            pause = Pause(xoff.since, end, True)
            self.pauses.append(pause)
            if xoff.sending is not None:
                xoff.sending.pauses.append(pause)
            if state == State.SENDING and self.end is not None:
                self.anomaly(xoff.since, xoff.line, "XOFF and no XON: the PC's sending stalled for good",
                             p.MODEM_NOT_RESPONDING)
        if self.status is not None or state == State.ENDED:
            pass
        elif state == State.CONFIG:
            self.close_config_reply()
            if self.end is not None:
                self.status = p.SUCCESS
            else:
                self.anomaly(end, self.lines, self.cut_text(), None)
        elif self.end is None:
            # Silence after the last byte says nothing when tkw did not say
            # it ended: the run may have been killed, the copy cut.
            self.anomaly(end, self.lines, self.cut_text(), None)
        elif self.com is None:
            self.anomaly(end, self.lines, "no byte on any line", None)
        else:
            text, status = self.end_of_trace(state)
            self.anomaly(end, self.lines, text, status)
        for phase in self.phases:
            if phase.end < phase.start:
                phase.end = phase.start

    def where_it_ends(self):
        return "line %s, %.6f s, in %s" % (format(self.lines, ","), self.last_time or 0.0,
                                           self.phase.name if self.phase else "no phase")

    def cut_text(self):
        return "the trace ends at %s, without tkw's end line: it was cut short" % self.where_it_ends()

    def end_of_trace(self, state):
        """What a trace that ends in this state says, and the status it implies."""
        text, status = END_OF_TRACE.get(state, (CUT + "in state %s" % state.value, None))
        if state == State.IDENT:
            text %= (len(self.handshake.ident), p.IDENT_LENGTH)
        elif state == State.ERASE:
            text %= (len(self.handshake.erase), p.ERASE_REPORTS)
        elif state == State.SENDING:
            text %= self.sending.stage if self.sending else p.PHASE_IMAGE
        return text, status


# The method of Analysis that takes each kind of line's event.
HANDLERS = {
    "PC>": "on_tx",
    "PC<": "on_rx",
    "rate": "on_rate",
    "noise": "on_noise",
    "adapter": "on_adapter",
}


def printable(data):
    out = []
    for b in data:
        if b == p.CR:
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
    """Reads the trace at path; raises TraceError if it cannot be opened."""
    analysis = Analysis()
    feed = analysis.feed
    lineno = 0
    with open_trace(path) as stream:
        for lineno, text in enumerate(stream, 1):
            words = text.split()
            if words:
                feed(lineno, words)
    analysis.lines = lineno
    if analysis.read == 0:
        raise TraceError("%s: %s" % (path, "empty, not a tkw line trace" if lineno == 0 else
                                     "no line of a tkw line trace in its %s lines" % format(lineno, ",")))
    analysis.finish()
    return analysis
