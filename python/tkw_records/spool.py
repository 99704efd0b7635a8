"""The local spool: where a record waits until its database takes it.

Every record is written here first, each in a file of its own that appears
whole or not at all (written aside, then renamed), and leaves only once its
database has it. A download that begins leaves a "pending" entry (its id and
device folder) before its tkw starts: if the fleet is killed, its tkw still
ends its events in that folder, and the next run or sync makes the record
from them. A record keeps the target it was meant for, so that a later run
that records elsewhere still delivers it where it belongs; it keeps it
without a password, which comes at delivery from the target given then
(matched by its password-free form) or from libpq's own means.

Delivery is insert-or-nothing by id, so a record delivered twice (a crash
between the insert and the file's removal, two syncs at once) is one row.
Each record is tried on its own: one its database refuses for what it holds
is set aside (NAME.aside.json, with the reason) and never holds up another;
only a target that is away makes its other records wait.
"""

import datetime
import json
import os

from . import files
from . import record as records
from . import store

PENDING = ".pending.json"
RECORD = ".record.json"
ASIDE = ".aside.json"
KINDS = {"pending": PENDING, "record": RECORD}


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
        # Only its owner reads it: a record may name what its owner alone
        # should see (a label, a station's database).
        files.write_whole(path, json.dumps(content), mode=0o600, sync_folder=True)

    def put_pending(self, target, base, owner, tkw=None):
        self._write(self._path(base["id"], PENDING),
                    {"target": store.without_password(target), "base": base, "owner": owner,
                     "tkw": tkw})

    def put_record(self, target, record):
        """Spools `record`; its pending entry, if any, is then done with."""
        self._write(self._path(record["id"], RECORD),
                    {"target": store.without_password(target), "record": record})
        self.remove(self._path(record["id"], PENDING))

    # ------------------------------------------------------------ set aside

    def set_aside(self, path, content, reason):
        """Moves the entry at `path` (its `content` as read) aside with
        `reason`: it is no longer delivered, nor made, until retried. False
        when the aside file cannot be written (the entry stays)."""
        name = os.path.basename(path)
        kind = next((k for k, ending in KINDS.items() if name.endswith(ending)), None)
        if kind is None:
            return False
        entry = dict(content) if isinstance(content, dict) else {"content": content}
        if isinstance(entry.get("target"), str):
            entry["target"] = store.without_password(entry["target"])
        try:
            self._write(self._path(name[:-len(KINDS[kind])], ASIDE), {
                "kind": kind, "reason": reason,
                "at": store.utc_text(datetime.datetime.now(datetime.timezone.utc)),
                "entry": entry})
        except OSError:
            return False
        self.remove(path)
        return True

    def aside(self):
        """(id, content) of each entry set aside, oldest first."""
        return [(os.path.basename(path)[:-len(ASIDE)], content)
                for path, content in self.entries(ASIDE) if isinstance(content, dict)]

    def find_aside(self, prefix):
        """The ids set aside that begin with `prefix` (the whole id, if it
        is one)."""
        ids = [i for i, _ in self.aside()]
        return [prefix] if prefix in ids else [i for i in ids if i.startswith(prefix)]

    def read_aside(self, aside_id):
        for found, content in self.aside():
            if found == aside_id:
                return content
        return None

    def put_back(self, aside_id):
        """The entry set aside as `aside_id` back where it waits; False when
        it is no longer there (another retry or discard took it)."""
        content = self.read_aside(aside_id)
        if content is None or content.get("kind") not in KINDS:
            return False
        self._write(self._path(aside_id, KINDS[content["kind"]]), content.get("entry"))
        self.remove(self._path(aside_id, ASIDE))
        return True

    def discard(self, aside_id):
        path = self._path(aside_id, ASIDE)
        if not os.path.exists(path):
            return False
        self.remove(path)
        return True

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

    def finish_pending(self, me=None, aside=None):
        """Makes the record of each pending download whose fleet is gone;
        how many. One whose fleet runs, or whose tkw still runs, stays
        pending. One that cannot be made is set aside, and (its id, device,
        reason) added to `aside`."""
        made = 0
        for path, content in self.entries(PENDING):
            try:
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
                target = content["target"]
                if not isinstance(target, str):
                    raise TypeError("no target")
            except Exception as error:  # noqa: BLE001 - an entry no tkw wrote whole
                reason = "its record cannot be made: %s" % (str(error) or type(error).__name__)
                if self.set_aside(path, content, reason) and aside is not None:
                    aside.append((_entry_id(path), _device_of(content), reason))
                continue
            self.put_record(target, record)
            made += 1
        return made


def _entry_id(path):
    name = os.path.basename(path)
    for ending in KINDS.values():
        if name.endswith(ending):
            return name[:-len(ending)]
    return name


def _device_of(content):
    """The device an entry is for, as it can be shown; "" when unknown."""
    if not isinstance(content, dict):
        return ""
    for key in ("record", "base"):
        part = content.get(key)
        if isinstance(part, dict) and isinstance(part.get("device"), str):
            return records.shown(part["device"])
    return ""


class _ByTarget(dict):
    """Problems by target, whatever form of it is asked: a URL with its
    password and the same without are one target."""

    def __contains__(self, target):
        return dict.__contains__(self, store.without_password(target))

    def get(self, target, default=None):
        return dict.get(self, store.without_password(target), default)

    def __getitem__(self, target):
        return dict.__getitem__(self, store.without_password(target))

    def __setitem__(self, target, why):
        dict.__setitem__(self, store.without_password(target), why)

    def pop(self, target, *default):
        return dict.pop(self, store.without_password(target), *default)


class Delivery:
    """Delivers spooled records to their targets, keeping a connection to
    each while it works.

    `given`: the targets given now (the fleet's, sync's --records), whose
    password a spooled target without one gets. `wait`: how long a locked
    or slow database may hold one delivery before the record is left in the
    spool."""

    def __init__(self, spool, given=(), wait=store.DELIVERY_SECONDS):
        self.spool = spool
        self.wait = wait
        self.given = {}
        for target in given:
            self.give(target)
        self.stores = {}
        self.problems = _ByTarget()  # target -> why its records still wait
        self.repeats = 0  # records their database had already
        # (id, device, reason) of each entry set aside, as it happened.
        self.aside = []
        # Set to end a pass at the next record (the fleet cannot wait).
        self.stopping = False

    def give(self, target):
        if target:
            self.given[store.without_password(target)] = target

    def store(self, target):
        """The store for a spooled `target` (with or without a password);
        RefusedError when it can never be one (a URL that cannot be read)."""
        key = store.without_password(target)
        if key not in self.stores:
            # An older spool's target keeps its own password; one without
            # gets the password of the same target given now, if any.
            full = target if target != key else self.given.get(key, target)
            try:
                store.check_target(full)
            except store.RecordsError as error:
                raise store.RefusedError(str(error)) from None
            try:
                self.stores[key] = store.open_store(full, wait=self.wait)
            except store.RecordsError:
                raise
            except Exception as error:  # noqa: BLE001 - a spooled target no tkw wrote
                raise store.RefusedError("%s: %s" % (store.shown_target(full), store.scrubbed(
                    str(error) or type(error).__name__, full))) from None
        return self.stores[key]

    def drop(self, target):
        found = self.stores.pop(store.without_password(target), None)
        if found is not None:
            found.close()

    def close(self):
        for target in list(self.stores):
            self.drop(target)

    def deliver(self, target, record):
        """Writes one record; the number of new rows (0 for a repeat). Raises
        RefusedError when the database refuses this record (the connection
        stays), RecordsError when the target is away, after which it is
        opened afresh next time."""
        try:
            return self.store(target).insert([record])
        except store.RefusedError:
            raise
        except store.RecordsError:
            self.drop(target)
            raise

    def run(self, only=None, ids=None):
        """One pass over the spool: each record to its target (only `only`'s
        when given, only those of `ids` when given); (delivered, still
        waiting). A record refused for itself is set aside."""
        if only is not None:
            self.give(only)
            only = store.without_password(only)
        delivered, waiting = 0, 0
        failed = set()
        for path, content in self.spool.entries(RECORD):
            if ids is not None and _entry_id(path) not in ids:
                continue
            target = content.get("target") if isinstance(content, dict) else None
            rec = content.get("record") if isinstance(content, dict) else None
            if not isinstance(target, str) or not isinstance(rec, dict):
                self._set_aside(path, content, "not a record this tkw can read")
                continue
            key = store.without_password(target)
            if self.stopping or key in failed:
                waiting += 1
                continue
            if only is not None and key != only:
                continue
            try:
                added = self.deliver(target, rec)
            except store.RefusedError as error:
                # Its own fault: the target's other records go on.
                if not self._set_aside(path, content, str(error)):
                    waiting += 1
                continue
            except store.RecordsError as error:
                # The target is away: its other records wait too.
                self.problems[key] = str(error)
                failed.add(key)
                waiting += 1
                continue
            self.problems.pop(key, None)
            self.spool.remove(path)
            delivered += 1
            self.repeats += added == 0
        return delivered, waiting

    def _set_aside(self, path, content, reason):
        if not self.spool.set_aside(path, content, reason):
            return False
        self.aside.append((_entry_id(path), _device_of(content), reason))
        return True


def sync(spool, me=None, only=None, given=(), ids=None):
    """Finishes the pending downloads whose fleet is gone and delivers what
    the spool holds (those of `ids` only, when given): (delivered, of them
    already there, still waiting, {target: why}, [(id, device, reason) set
    aside now])."""
    delivery = Delivery(spool, given)
    try:
        spool.finish_pending(me, delivery.aside)
        delivered, waiting = delivery.run(only, ids)
    finally:
        delivery.close()
    return (delivered, delivery.repeats, waiting, dict(delivery.problems),
            list(delivery.aside))
