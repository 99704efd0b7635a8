"""What the station asks of whatever runs the downloads, and the thread that
asks it.

The station never touches a process: it hands starts and stops to a
Supervisor, whose pump() gives back what changed. Tests put a fake in its
place; the station itself runs the fleet's own supervisor of tkw processes
(FleetSupervisor), so a download in a slot is what tkw-fleet makes of a
device: its own tkw, its folder, its record, its parent-death signal.
"""

import os
import queue
import sys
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


def fleet_module():
    """The fleet's module, from the one Python tree beside this package."""
    import tkw_fleet
    return tkw_fleet


class _Options:
    """What the fleet's supervisor reads of a command line."""

    def __init__(self, tkw, station, firmware, switches, slots):
        self.tkw = tkw
        self.station = station
        self.firmware = firmware
        self.switches = switches
        self.trace = False
        self.labels = None
        self.label_map = {}
        self.plain = True
        # Every slot has its place at once: the slots file is the capacity.
        self.jobs = max(1, slots)


class FleetSupervisor(Supervisor):
    """The fleet's own supervisor of tkw processes, one row per download.

    Each download gets a folder of its own under `out` (slot and attempt),
    its record the slot, the label and the station."""

    def __init__(self, tkw, station, out, recorder, firmware=None, switches=(), config=None,
                 slots=1):
        fleet = fleet_module()
        self.fleet_module = fleet
        self.out = out
        self.recorder = recorder
        self.default_switches = list(switches)
        self.default_config = config
        options = _Options(tkw, station, firmware, list(switches), slots)
        self.fleet = _StationFleet(fleet, options, out, recorder)
        self.rows = {}  # slot -> the row of its download that runs
        self.shown = {}  # slot -> what was last said of it

    def start(self, slot, port, switches, config, record):
        f = self.fleet
        f.args.switches = list(switches if switches is not None else self.default_switches)
        f.config_file = config if config is not None else self.default_config
        f.record_extra[port] = dict(record)
        f.args.label_map[port] = record.get("label") or ""
        f.jobs = max(f.jobs, len(f.procs) + 1)
        row = f.add(port)
        self.rows[slot] = row
        return self._changes()

    def stop(self, slot):
        row = self.rows.get(slot)
        if row is not None:
            self.fleet.stop_row(row)
        return self._changes()

    def stop_all(self):
        self.fleet.stop_all()
        return self._changes()

    def pump(self, timeout):
        self.fleet.pump(timeout)
        return self._changes()

    def close(self):
        return self.recorder.close() if self.recorder is not None else []

    def _changes(self):
        changes = []
        now = time.monotonic()
        for slot, row in list(self.rows.items()):
            if row.done:
                changes.append(Change(slot, "end", {
                    "result": row.result(), "status": row.status, "message": row.text(),
                    "seconds": round(row.elapsed(now), 1),
                    "run": (row.base or {}).get("id")}))
                del self.rows[slot]
                self.shown.pop(slot, None)
                # A station runs all day: an ended row is its record's now.
                if row in self.fleet.rows:
                    self.fleet.rows.remove(row)
                continue
            seen = (row.phase, row.stage, row.sent, row.total, round(row.rate))
            if self.shown.get(slot) != seen:
                self.shown[slot] = seen
                changes.append(Change(slot, "progress", {
                    "phase": self.fleet_module.row_phase(row) if row.phase != "waiting"
                    else "starting", "stage": row.stage, "sent": row.sent,
                    "total": row.total, "rate": row.rate}))
        return changes


def _StationFleet(fleet, options, out, recorder):
    """The fleet's Fleet with what a station adds: each record's slot and
    label, and one download stopped on its own."""

    class StationFleet(fleet.Fleet):
        def __init__(self):
            devnull = open(os.devnull, "w")
            super().__init__(options, out, fleet.Output(devnull), None, recorder)
            self.record_extra = {}

        def base_of(self, row, device, folder):
            base = super().base_of(row, device, folder)
            base.update(self.record_extra.get(device, {}))
            return base

        def stop_row(self, row):
            run = self.procs.get(row)
            if run is None:
                return
            row.stopped = True
            try:
                run.proc.send_signal(fleet.signal.SIGTERM)
            except OSError:
                pass

    return StationFleet()
