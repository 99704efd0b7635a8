"""The fleet's recorder: every device's record is spooled as its download
ends, and a thread of its own delivers the spool, so that no database (slow,
away, locked) ever holds up a download or the fleet's table.

The fleet's own thread only writes small local files: a pending entry
before each tkw starts, the record when it has ended. The delivery thread
first finishes what earlier runs left (pending downloads of a fleet that was
killed, records their database did not take), then delivers each new record,
and tries again every RETRY_SECONDS while some wait. close() makes one last
pass and says what still waits, and where.
"""

import os
import threading
import time

from . import record as records
from . import spool as spooling
from . import store

# While records wait for an absent database, it is tried this often.
RETRY_SECONDS = 2.0
# How long close() waits for the last delivery: a locked or slow database
# never holds a fleet past its downloads; what did not go stays spooled.
CLOSE_SECONDS = 5.0
# How often close() looks whether it was asked to stop.
STOP_CHECK_SECONDS = 0.1


class Recorder:
    def __init__(self, target, spool=None):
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
        self.delivery = spooling.Delivery(self.spool)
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

    def close(self, timeout=CLOSE_SECONDS, stop=None):
        """The last delivery pass, given at most `timeout` seconds and ended
        sooner when `stop` (a threading.Event) is set; the lines that say
        what did not go. What was not delivered stays in the spool."""
        with self.lock:
            self.closing = True
            self.work = True
            self.lock.notify()
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.thread.is_alive() and not (stop is not None and stop.is_set()):
            left = STOP_CHECK_SECONDS if deadline is None else deadline - time.monotonic()
            if left <= 0:
                break
            self.thread.join(min(left, STOP_CHECK_SECONDS))
        if self.thread.is_alive():
            # The delivery thread is left to the process's end; what only
            # it held in memory is lost.
            with self.lock:
                for record, why in self.unspooled:
                    self.lost.append((record["device"], why, "delivery was cut short"))
                self.unspooled = []
        lines = []
        for device, spooled, delivered in self.lost:
            lines.append("the record of %s is lost: it could not be spooled (%s) nor written "
                         "(%s)" % (records.shown(device), spooled, delivered))
        waiting = {}
        for _, content in self.spool.entries(spooling.RECORD):
            target = content.get("target")
            waiting[target] = waiting.get(target, 0) + 1
        for target, count in waiting.items():
            why = self.delivery.problems.get(
                target, "%s: not delivered yet" % store.shown_target(target))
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
                unspooled, self.unspooled = self.unspooled, []
            self._pass(first, unspooled, closing)
            first = False
            if closing:
                self.delivery.close()
                return

    def _pass(self, first, unspooled, closing):
        try:
            if first or closing:
                # What earlier runs left: their records go where they belong.
                self.spool.finish_pending(self.me)
            self.delivery.run(None if (first or closing) else self.target)
        except Exception as error:  # noqa: BLE001 - the thread must not die unsaid
            self.delivery.problems[self.target] = str(error)
        for record, why in unspooled:
            try:
                self.delivery.deliver(self.target, record)
            except store.RecordsError as error:
                if closing:
                    self.lost.append((record["device"], why, str(error)))
                else:
                    with self.lock:
                        self.unspooled.append((record, why))
