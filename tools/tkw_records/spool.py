"""The local spool: where a record waits until its database takes it.

Every record is written here first, each in a file of its own that appears
whole or not at all (written aside, then renamed), and leaves only once its
database has it. A download that begins leaves a "pending" entry (its id and
device folder) before its tkw starts: if the fleet is killed, its tkw still
ends its events in that folder, and the next run or sync makes the record
from them. A record keeps the target it was meant for, so that a later run
that records elsewhere still delivers it where it belongs.

Delivery is insert-or-nothing by id, so a record delivered twice (a crash
between the insert and the file's removal, two syncs at once) is one row.
"""

import json
import os

from . import record as records
from . import store

PENDING = ".pending.json"
RECORD = ".record.json"


def default_folder():
    return os.path.join(store.data_folder(), "spool")


def process_identity(pid):
    """(pid, start time in clock ticks since boot): a pid the kernel reuses
    for another process is not the same process."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return None
    # The name in parentheses may hold spaces; the fields after it do not.
    fields = stat[stat.rindex(b")") + 2:].split()
    return [pid, int(fields[19])]


def alive(identity):
    return bool(identity) and process_identity(identity[0]) == list(identity)


class Spool:
    def __init__(self, folder=None):
        self.folder = folder or default_folder()

    def _path(self, record_id, kind):
        return os.path.join(self.folder, record_id + kind)

    def _write(self, path, content):
        """`content` in `path` whole or not at all; OSError when it cannot be."""
        os.makedirs(self.folder, mode=0o700, exist_ok=True)
        aside = os.path.join(self.folder, ".%s.%d.tmp" % (os.path.basename(path), os.getpid()))
        try:
            # Only its owner reads it: a target URL may hold a password.
            fd = os.open(aside, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(content, f)
                f.flush()
                os.fsync(f.fileno())
            os.replace(aside, path)
        except BaseException:
            try:
                os.unlink(aside)
            except OSError:
                pass
            raise
        try:
            fd = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        except OSError:
            pass

    def put_pending(self, target, base, owner, tkw=None):
        self._write(self._path(base["id"], PENDING),
                    {"target": target, "base": base, "owner": owner, "tkw": tkw})

    def put_record(self, target, record):
        """Spools `record`; its pending entry, if any, is then done with."""
        self._write(self._path(record["id"], RECORD), {"target": target, "record": record})
        self.remove(self._path(record["id"], PENDING))

    def entries(self, kind):
        """(path, content) of each entry of `kind`, oldest first."""
        try:
            names = os.listdir(self.folder)
        except OSError:
            # None yet, or none that can be: nothing waits in it.
            return []
        found = []
        for name in names:
            if not name.endswith(kind) or name.startswith("."):
                continue
            path = os.path.join(self.folder, name)
            try:
                with open(path, encoding="utf-8") as f:
                    content = json.load(f)
                found.append((os.stat(path).st_mtime_ns, path, content))
            except (OSError, ValueError):
                # Taken by another sync meanwhile, or not ours to read.
                continue
        return [(path, content) for _, path, content in sorted(found)]

    @staticmethod
    def remove(path):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass

    # ----------------------------------------------------------- pending

    def finish_pending(self, me=None):
        """Makes the record of each pending download whose fleet is gone;
        how many. One whose fleet runs, or whose tkw still runs, stays
        pending."""
        made = 0
        for path, content in self.entries(PENDING):
            owner = content.get("owner")
            # A fleet that runs records its own downloads, with what it
            # knows beyond their events.
            if owner == me or alive(owner):
                continue
            base = content["base"]
            events = records.read_events(base.get("folder") or "")
            outcome = records.outcome_from_events(events)
            if outcome is None:
                if alive(content.get("tkw")):
                    continue
                # Killed with its fleet before it could end its events.
                outcome = {"result": "failed", "status": None, "exit_code": None,
                           "message": "no end: the fleet and its tkw were killed",
                           "config_outcome": ""}
            record = records.make_record(base, events, outcome)
            self.put_record(content["target"], record)
            made += 1
        return made


class Delivery:
    """Delivers spooled records to their targets, keeping a connection to
    each while it works."""

    def __init__(self, spool):
        self.spool = spool
        self.stores = {}
        self.problems = {}  # target -> why its records still wait
        self.repeats = 0  # records their database had already

    def store(self, target):
        if target not in self.stores:
            self.stores[target] = store.open_store(target)
        return self.stores[target]

    def drop(self, target):
        found = self.stores.pop(target, None)
        if found is not None:
            found.close()

    def close(self):
        for target in list(self.stores):
            self.drop(target)

    def deliver(self, target, record):
        """Writes one record; the number of new rows (0 for a repeat). Raises
        RecordsError, after which the target is opened afresh next time."""
        try:
            return self.store(target).insert([record])
        except store.RecordsError:
            self.drop(target)
            raise

    def run(self, only=None):
        """One pass over the spool: each record to its target (only `only`'s
        when given); (delivered, still waiting)."""
        delivered, waiting = 0, 0
        failed = set()
        for path, content in self.spool.entries(RECORD):
            target = content.get("target")
            if (only is not None and target != only) or target in failed:
                waiting += target in failed
                continue
            try:
                added = self.deliver(target, content["record"])
            except store.RecordsError as error:
                # The target is away: its other records wait too.
                self.problems[target] = str(error)
                failed.add(target)
                waiting += 1
                continue
            self.problems.pop(target, None)
            self.spool.remove(path)
            delivered += 1
            self.repeats += added == 0
        return delivered, waiting


def sync(spool, me=None, only=None):
    """Finishes the pending downloads whose fleet is gone and delivers what
    the spool holds: (delivered, of them already there, still waiting,
    {target: why})."""
    spool.finish_pending(me)
    delivery = Delivery(spool)
    try:
        delivered, waiting = delivery.run(only)
    finally:
        delivery.close()
    return delivered, delivery.repeats, waiting, dict(delivery.problems)
