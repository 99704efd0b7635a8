"""What the station asks of whatever runs the downloads, and the thread that
asks it.

The station never touches a process: it hands starts and stops to a
Supervisor, whose pump() gives back what changed. Tests put a fake in its
place; the station itself runs the fleet's own supervisor of tkw processes
(FleetSupervisor), so a download in a slot is what tkw-fleet makes of a
device: its own tkw, its folder, its record, its parent-death signal.
"""

import queue
import threading
import time

# How long one pump waits for its processes: a change reaches the station
# within about this.
PUMP_SECONDS = 0.05


class Change:
    """One change of a slot's download. kind "progress": phase, stage,
    sent, total, rate; kind "end": result, status, message, seconds, run."""

    __slots__ = ("slot", "kind", "data")

    def __init__(self, slot, kind, data):
        self.slot = slot
        self.kind = kind
        self.data = data

    def __repr__(self):
        return "Change(%r, %r, %r)" % (self.slot, self.kind, self.data)


class Supervisor:
    """The interface: one download per slot at most."""

    def start(self, slot, port, switches, config, record):
        """Starts a download on `port`; `record` is what its record holds
        beyond the download's own (slot, label, repeat_of)."""
        raise NotImplementedError

    def stop(self, slot):
        """Asks the slot's download to end; its end comes through pump()."""
        raise NotImplementedError

    def stop_all(self):
        """Every download ended in order (devices given back, each recorded
        `stopped`); the changes of their ends."""
        raise NotImplementedError

    def pump(self, timeout):
        """Waits at most `timeout` for the processes; the changes since the
        last pump."""
        raise NotImplementedError

    def close(self):
        """Nothing runs any more: the last records delivered, within a bound.
        The lines to say."""
        return []


class Driver:
    """The thread that owns the supervisor: starts and stops reach it through
    a queue, and each pump's changes go to `deliver` (which hands them to the
    station's event loop). Nothing else calls the supervisor."""

    def __init__(self, supervisor, deliver, pump_seconds=PUMP_SECONDS):
        self.supervisor = supervisor
        self.deliver = deliver
        self.pump_seconds = pump_seconds
        self.commands = queue.Queue()
        self.thread = threading.Thread(target=self._run, name="supervisor", daemon=True)
        self.closing_lines = []
        self.failure = None

    def begin(self):
        self.thread.start()

    def start(self, slot, port, switches, config, record):
        self.commands.put(("start", (slot, port, switches, config, record)))

    def stop(self, slot):
        self.commands.put(("stop", (slot,)))

    def finish(self):
        """Ends every download in order and the records' delivery; returns
        once the thread has done so."""
        self.commands.put(("finish", ()))
        self.thread.join()
        return self.closing_lines

    def _run(self):
        try:
            while True:
                while True:
                    try:
                        what, args = self.commands.get_nowait()
                    except queue.Empty:
                        break
                    if what == "finish":
                        changes = self.supervisor.stop_all()
                        if changes:
                            self.deliver(changes)
                        self.closing_lines = self.supervisor.close()
                        return
                    if what == "start":
                        changes = self.supervisor.start(*args) or []
                    else:
                        changes = self.supervisor.stop(*args) or []
                    if changes:
                        self.deliver(changes)
                changes = self.supervisor.pump(self.pump_seconds)
                if changes:
                    self.deliver(changes)
        except Exception as error:  # the station must hear of it, not hang
            self.failure = error
            self.deliver([Change(None, "failure", {"reason": "%s: %s" % (
                type(error).__name__, error)})])
            raise


# ------------------------------------------------------- the fleet's


class FleetSupervisor(Supervisor):
    """The fleet's own supervisor of tkw processes (tkw_fleet.supervisor),
    one row per download: each gets a folder of its own under `out` (the
    port's name, -2, -3 for the next units), its record the slot, the label
    and the station beside what the fleet records of any device."""

    def __init__(self, tkw, station, out, recorder, firmware=None, switches=(), config=None,
                 slots=1):
        from tkw_fleet import supervisor as fleet
        from tkw_fleet.terminal import row_phase
        self.row_phase = row_phase
        self.default_config = config
        self.recorder = recorder
        self.pending = []
        self.rows = {}  # slot -> the row of its download that runs
        # A port is one slot's: its download that runs is that slot's.
        self.slot_of = {}  # port -> slot
        self.shown = {}  # slot -> what was last said of its progress
        extra = {}
        self.extra = extra

        class StationSupervisor(fleet.Supervisor):
            def base_of(self, row, device, folder):
                base = super().base_of(row, device, folder)
                base.update(extra.get(device, {}))
                return base

        # Every slot has its place at once: the slots file is the capacity.
        self.fleet = StationSupervisor(out, tkw, switches=list(switches), firmware=firmware,
                                       station=station, config_file=config,
                                       recorder=recorder, jobs=max(1, slots),
                                       follower=self.changed)

    def changed(self, row, change, event=None):
        """The fleet's follower: what a station shows of a change."""
        slot = self.slot_of.get(row.device)
        if slot is None or self.rows.get(slot, row) is not row:
            return
        if change == "ended":
            self.pending.append(Change(slot, "end", {
                "result": row.result(), "status": row.status, "message": row.text(),
                "seconds": round(row.elapsed(time.monotonic()), 1),
                "run": (row.base or {}).get("id")}))
            self.rows.pop(slot, None)
            self.shown.pop(slot, None)
            # A station runs all day: an ended row is its record's now.
            if row in self.fleet.rows:
                self.fleet.rows.remove(row)
            return
        seen = (row.phase, row.stage, row.sent, row.total, round(row.rate or 0))
        if self.shown.get(slot) == seen:
            return
        self.shown[slot] = seen
        self.pending.append(Change(slot, "progress", {
            "phase": self.row_phase(row) if change != "queued" else "waiting",
            "stage": row.stage, "sent": row.sent, "total": row.total,
            "rate": row.rate or 0.0}))

    def start(self, slot, port, switches, config, record):
        self.extra[port] = dict(record)
        f = self.fleet
        f.config_file = config if config is not None else self.default_config
        f.jobs = max(f.jobs, len(f.procs) + 1)
        self.slot_of[port] = slot
        self.rows.pop(slot, None)
        row = f.add(port, name=slot, switches=switches, label=record.get("label"))
        if not row.done:
            self.rows[slot] = row
        return self._taken()

    def stop(self, slot):
        row = self.rows.get(slot)
        if row is not None:
            self.fleet.stop(row)
        return self._taken()

    def stop_all(self):
        self.fleet.stop_all()
        return self._taken()

    def pump(self, timeout):
        self.fleet.pump(timeout)
        return self._taken()

    def close(self):
        return self.recorder.close() if self.recorder is not None else []

    def _taken(self):
        changes, self.pending = self.pending, []
        return changes
