"""The fleet's recorder: every device's record is spooled as its download
ends, and a thread of its own delivers the spool, so that no database (slow,
away, locked) ever holds up a download or the fleet's table.

The fleet's own thread only writes small local files: a pending entry
before each tkw starts, the record when it has ended. The delivery thread
first finishes what earlier runs left (pending downloads of a fleet that was
killed, records their database did not take), then delivers each new record,
and tries again every RETRY_SECONDS while some wait. close() makes one last
pass and says what still waits, and where, and what was set aside.

No database holds the fleet past its downloads: each delivery waits at most
store.DELIVERY_SECONDS for a lock, close() at most CLOSE_SECONDS (less when
told to stop), and the thread is a daemon, so that the process may end while
a connection still hangs; what was not delivered stays in the spool.
"""

import os
import threading
import time

from . import record as records
from . import spool as spooling
from . import store

# While records wait for an absent database, it is tried this often.
RETRY_SECONDS = 2.0
# How long the fleet's end waits for the last delivery pass.
CLOSE_SECONDS = 8.0
# How often close() looks whether it was told to stop.
STOP_CHECK_SECONDS = 0.1


class Recorder:
    def __init__(self, target, spool=None, wait=store.DELIVERY_SECONDS):
        self.target = target
        self.spool = spool or spooling.Spool()
        self.me = spooling.process_identity(os.getpid())
        self.lock = threading.Condition()
        self.work = False
        self.closing = False
        # Records that could not even be spooled: delivered from memory.
        self.unspooled = []
        self.lost = []  # (device, why it could not be spooled, why not delivered)
        self.spool_problem = ""
        # The fleet's target gives its password to its records in the spool.
        self.delivery = spooling.Delivery(self.spool, [target], wait)
        self.thread = threading.Thread(target=self._run, name="records", daemon=True)
        self.thread.start()

    # ------------------------------------------------ the fleet's thread

    def begin(self, base, tkw_pid=None):
        """A download begins (or has begun, its tkw `tkw_pid`): its pending
        entry. False when the spool cannot be written; the download goes on
        and its record is still made when it ends."""
        tkw = spooling.process_identity(tkw_pid) if tkw_pid else None
        try:
            self.spool.put_pending(self.target, base, self.me, tkw)
            return True
        except OSError as error:
            self.spool_problem = error.strerror or str(error)
            return False

    def end(self, base, events, outcome):
        """A download has ended: its record, spooled and handed to delivery."""
        record = records.make_record(base, events, outcome)
        try:
            self.spool.put_record(self.target, record)
        except OSError as error:
            with self.lock:
                self.unspooled.append((record, error.strerror or str(error)))
        self._wake()
        return record

    def _wake(self):
        with self.lock:
            self.work = True
            self.lock.notify()

    @property
    def aside(self):
        """(id, device, reason) of each record set aside in this run."""
        return list(self.delivery.aside)

    def close(self, timeout=CLOSE_SECONDS, stop=None):
        """The last delivery pass, for `timeout` seconds at most, or until
        `stop` (a threading.Event) is set; the lines that say what did not
        go. What was not delivered by then stays in the spool."""
        with self.lock:
            self.closing = True
            self.work = True
            self.lock.notify()
        deadline = time.monotonic() + timeout
        while self.thread.is_alive():
            left = deadline - time.monotonic()
            if left <= 0 or (stop is not None and stop.is_set()):
                # The pass ends at its next record; the thread, a daemon,
                # dies with the process if a connection still hangs.
                self.delivery.stopping = True
                break
            self.thread.join(min(STOP_CHECK_SECONDS, left))
        cut_short = self.thread.is_alive()
        with self.lock:
            if cut_short:
                for record, why in self.unspooled:
                    self.lost.append((record["device"], why, "not written in time"))
                self.unspooled = []
            lost = list(self.lost)
        lines = []
        for device, spooled, delivered in lost:
            lines.append("the record of %s is lost: it could not be spooled (%s) nor written "
                         "(%s)" % (records.shown(device), spooled, delivered))
        for aside_id, device, reason in self.aside:
            lines.append("the record %s%s is set aside in %s: %s; tkw-records aside lists it"
                         % (aside_id, " of %s" % device if device else "", self.spool.folder,
                            records.shown(reason)))
        waiting = {}
        for _, content in self.spool.entries(spooling.RECORD):
            target = content.get("target") if isinstance(content, dict) else None
            if not isinstance(target, str):
                continue
            target = store.without_password(target)
            waiting[target] = waiting.get(target, 0) + 1
        for target, count in waiting.items():
            why = self.delivery.problems.get(
                target, "%s: not delivered %s" % (store.shown_target(target),
                                                  "in time" if cut_short else "yet"))
            lines.append("%d record%s in %s (%s); tkw-records sync delivers %s" % (
                count, " waits" if count == 1 else "s wait", self.spool.folder, why,
                "it" if count == 1 else "them"))
        return lines

    # --------------------------------------------------- the delivery thread

    def _run(self):
        first = True
        while True:
            with self.lock:
                if not first and not self.work:
                    waiting = bool(self.delivery.problems) or bool(self.unspooled)
                    self.lock.wait(RETRY_SECONDS if waiting else None)
                closing = self.closing
                self.work = False
                # They stay in the list until delivered or lost, so that a
                # close() cut short knows them.
                unspooled = list(self.unspooled)
            self._pass(first, unspooled, closing)
            first = False
            if closing:
                self.delivery.close()
                return

    def _pass(self, first, unspooled, closing):
        try:
            if first or closing:
                # What earlier runs left: their records go where they belong.
                self.spool.finish_pending(self.me, self.delivery.aside)
            self.delivery.run(None if (first or closing) else self.target)
        except Exception as error:  # noqa: BLE001 - the thread must not die unsaid
            self.delivery.problems[self.target] = store.scrubbed(
                str(error) or type(error).__name__, self.target)
        for entry in unspooled:
            record, why = entry
            if self.delivery.stopping:
                return
            try:
                self.delivery.deliver(self.target, record)
                lost = None
            except store.RefusedError as error:
                # Nowhere to set it aside: the spool is what failed.
                lost = str(error)
            except store.RecordsError as error:
                if not closing:
                    continue
                lost = str(error)
            with self.lock:
                if entry in self.unspooled:
                    self.unspooled.remove(entry)
                    if lost is not None:
                        self.lost.append((record["device"], why, lost))
