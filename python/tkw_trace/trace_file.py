"""The lines of a tkw line trace (TKW_TRACE) and what each one says.

A line is "<time> <line> <kind> ...". Each kind has a parser, which turns the
words of a line into an event. A run that ended on its own ends its trace
with "<time> - end status <status> exit <code>"; a trace without that line
was cut short (or written by a tkw from before the line was written). One more kind of line is one parser here and
one method of Analysis that takes its event (analysis.HANDLERS); a line of a
kind that is not here, or one that does not parse, is counted and reported,
never fatal.
"""

import math
from dataclasses import dataclass


class TraceError(Exception):
    """The trace cannot be read at all."""


class Unreadable(ValueError):
    """A line that does not parse."""


class UnknownKind(Exception):
    def __init__(self, kind):
        super().__init__(kind)
        self.kind = kind


@dataclass
class ByteEvent:
    """A byte on the line: PC> from the PC, PC< to it."""
    rate: int
    value: int  # as it was sent
    received: int  # as the receiver read it
    garbled: bool  # read at another rate than it was sent at


@dataclass
class RateEvent:
    rate: int


@dataclass
class NoiseEvent:
    """A line fault: flip <sent> <got> | drop <sent> | insert <extra>."""
    way: str
    what: str
    values: list


@dataclass
class EndEvent:
    """tkw's last line: the program ended with this status and exit code."""
    status: int
    exit: int


@dataclass
class AdapterEvent:
    """A USB adapter's packet toward the PC."""
    count: int
    why: str  # full, or timer: the latency timer ran out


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
    return ByteEvent(rate, value, received, garbled)


def parse_rate(words):
    return RateEvent(int(words[3]))


def parse_noise(words):
    way, what = words[3], words[4]
    values = [int(w, 16) for w in words[5:]]
    if way not in ("PC>", "PC<") or what not in ("flip", "drop", "insert") or not values:
        raise ValueError("bad noise line")
    return NoiseEvent(way, what, values)


def parse_adapter(words):
    # adapter release <count> full|timer
    what, count, why = words[3], int(words[4]), words[5]
    if what != "release" or count < 1 or why not in ("full", "timer"):
        raise ValueError("bad adapter line")
    return AdapterEvent(count, why)


def parse_end(words):
    # - end status <status> exit <code>
    if words[1] != "-" or words[3] != "status" or words[5] != "exit":
        raise ValueError("bad end line")
    return EndEvent(int(words[4]), int(words[6]))


PARSERS = {
    "PC>": parse_byte,
    "PC<": parse_byte,
    "rate": parse_rate,
    "noise": parse_noise,
    "adapter": parse_adapter,
    "end": parse_end,
}
# The downloader's line is the first that carries one of these.
LINE_CHOOSING_KINDS = frozenset(("PC>", "PC<"))


def parse_line(words):
    """The words of one line as (time, line, kind, event); raises Unreadable
    or UnknownKind."""
    try:
        time = float(words[0])
        com = words[1]
        kind = words[2]
    except (IndexError, ValueError):
        raise Unreadable()
    if not math.isfinite(time) or time < 0:
        raise Unreadable()
    parser = PARSERS.get(kind)
    if parser is None:
        raise UnknownKind(kind)
    try:
        event = parser(words)
    except (IndexError, ValueError):
        raise Unreadable()
    return time, com, kind, event


def open_trace(path):
    """The trace as a stream of text lines; raises TraceError."""
    try:
        return open(path, "r", encoding="ascii", errors="replace")
    except OSError as error:
        raise TraceError("%s: %s" % (path, error.strerror))
