"""A slot's life, as a small state machine.

    idle --start--> flashing --end--> ok | failed | stopped
     ^                                   |
     +------------ (stays) <-------------+   until the slot starts again

A verdict stays on its slot until that slot starts again: the operator who
comes back to slot 3 sees what became of the unit on it. A slot whose port
is missing says so and cannot start; a slot that flashes cannot start twice.
Nothing here touches a process: the station asks, and the supervisor's
changes come back through update() and finish().
"""

import datetime
import time


def utc_now_text():
    """This moment in UTC to the millisecond: when a slot last changed."""
    return datetime.datetime.now(datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"

IDLE = "idle"
MISSING = "missing"
FLASHING = "flashing"
VERDICTS = ("ok", "failed", "stopped")


class Refused(Exception):
    """A change the slot's state does not allow: (HTTP code, reason)."""

    def __init__(self, code, reason):
        super().__init__(reason)
        self.code = code
        self.reason = reason


class Slot:
    def __init__(self, spec, present=True):
        self.spec = spec
        self.present = present
        self.running = False
        self.stopping = False
        self.retired = False  # gone from the slots file: dropped once it ends
        self.attempt = 0
        self.label = None
        self.warning = None
        self.progress = {}
        self.started_at = None
        self.started_wall = None
        self.verdict = None
        self.changed_at = utc_now_text()

    @property
    def name(self):
        return self.spec.name

    @property
    def state(self):
        if self.running:
            return FLASHING
        if self.verdict is not None:
            return self.verdict["result"]
        return IDLE if self.present else MISSING

    def can_start(self):
        """Raises Refused when the slot cannot start now."""
        if self.running:
            raise Refused(409, "slot %s is busy" % self.name)
        if self.retired:
            raise Refused(404, "no slot %s" % self.name)
        if not self.present:
            raise Refused(409, "slot %s: its port %s is missing" % (self.name, self.spec.port))

    def start(self, label, warning=None, now=None):
        self.can_start()
        self.running = True
        self.stopping = False
        self.attempt += 1
        self.label = label
        self.warning = warning
        self.verdict = None
        self.progress = {"phase": "starting", "stage": "", "sent": 0, "total": 0,
                         "bytes_per_second": 0.0, "seconds_left": None}
        self.started_wall = time.monotonic() if now is None else now
        self.started_at = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())

    def stop(self):
        if not self.running:
            raise Refused(409, "slot %s is not flashing" % self.name)
        self.stopping = True

    def update(self, phase, stage, sent, total, rate):
        """A change of a download that runs; whether it changed what is shown."""
        if not self.running:
            return False
        left = None
        if rate and total and sent < total:
            left = round((total - sent) / rate, 1)
        progress = {"phase": phase, "stage": stage, "sent": sent, "total": total,
                    "bytes_per_second": round(rate or 0.0), "seconds_left": left}
        if progress == self.progress:
            return False
        self.progress = progress
        return True

    def finish(self, result, status, message, seconds=None, run=None):
        """The download has ended: its verdict, which stays."""
        if result not in VERDICTS:
            raise ValueError(result)
        self.running = False
        self.stopping = False
        self.verdict = {"result": result, "status": status, "message": message,
                        "label": self.label, "warning": self.warning, "seconds": seconds,
                        "attempt": self.attempt, "run": run,
                        "ended_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
        self.progress = {}

    def view(self):
        """The slot as the interface gives it: plain data, never markup."""
        return {"slot": self.name, "port": self.spec.port, "present": self.present,
                "state": self.state, "label": self.label, "warning": self.warning,
                "attempt": self.attempt, "started_at": self.started_at,
                "stopping": self.stopping, "changed_at": self.changed_at,
                "progress": dict(self.progress) if self.running else None,
                "verdict": dict(self.verdict) if self.verdict else None}
