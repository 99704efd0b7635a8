"""What the analysis of a trace finds, as the summary and the picture read it."""

import bisect
from dataclasses import dataclass, field
from typing import List, Optional

from . import protocol as p


def hexbyte(value):
    """How every byte is written: two hexadecimal digits."""
    return "%02X" % value


def character_time(rate):
    """Seconds a byte takes on the line at this rate."""
    return p.BITS_PER_CHARACTER / rate


@dataclass
class Phase:
    name: str
    start: float
    line: int
    end: float = None
    tx: int = 0
    rx: int = 0
    notes: List[str] = field(default_factory=list)

    def __post_init__(self):
        if self.end is None:
            self.end = self.start


@dataclass
class Anomaly:
    time: float
    line: int
    phase: str
    text: str
    status: Optional[int]  # the status it implies, if any


@dataclass
class Pause:
    """The modem's XOFF up to its XON, or to the end of the trace."""
    start: float
    end: float
    never_lifted: bool


@dataclass
class OpenPause:
    since: float
    line: int
    sending: object  # the Transmission under way when it began, if any


@dataclass
class Transmission:
    """One image sent to the modem."""
    stage: str
    rate: Optional[int]
    first: Optional[float] = None
    last: Optional[float] = None
    count: int = 0
    longest_gap: float = 0.0
    longest_gap_at: Optional[float] = None
    pauses: List[Pause] = field(default_factory=list)

    def paused_since(self, since):
        return sum(pause.end - max(pause.start, since) for pause in self.pauses if pause.end > since)


@dataclass
class PendingByte:
    """A byte from the modem during the sending, not yet judged: the verdict,
    or a byte that ended the sending."""
    time: float
    line: int
    value: int
    garbled: bool
    count: int  # image bytes sent before it
    early: bool  # it came while the image was still going out


@dataclass
class Garbled:
    """A byte read at another rate than the one it was sent at."""
    time: float
    line: int
    sent: int
    read: int
    rate: int
    uart_rate: Optional[int]


@dataclass
class Noise:
    time: float
    line: int
    way: str
    what: str
    values: list


@dataclass
class AdapterPacket:
    time: float
    line: int
    count: int
    why: str


@dataclass
class RateChange:
    time: float
    rate: int


@dataclass
class UnknownLines:
    count: int
    first_line: int


@dataclass
class Traffic:
    """The bytes one way on the downloader's line, in the order they came."""
    times: List[float] = field(default_factory=list)
    values: List[int] = field(default_factory=list)
    rates: List[int] = field(default_factory=list)

    def add(self, time, value, rate):
        self.times.append(time)
        self.values.append(value)
        self.rates.append(rate)

    def __len__(self):
        return len(self.times)

    def between(self, lo, hi):
        """(time, value) of the bytes from lo to hi."""
        i = bisect.bisect_left(self.times, lo)
        j = bisect.bisect_right(self.times, hi)
        return list(zip(self.times[i:j], self.values[i:j]))
