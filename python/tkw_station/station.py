"""The station: its slots, what changes them, and the stream of changes.

Everything here runs on the event loop's thread, so a slot's state has one
owner: a start is checked and the slot marked busy in one step, and a second
start of the same slot finds it busy. The supervisor runs on its own thread
(supervisor.Driver) and its changes come back through changes().
"""

import asyncio
import collections
import datetime
import json
import os
import secrets
import sys
import time

from . import slots as slots_file
from .slot import Refused, Slot, utc_now_text

# The changes a client that reconnects can still get; one that missed more
# is given the whole state again. A follower is sent its changes from here
# too: one that falls this far behind (its client reads too slowly) is let
# go, and gets the whole state when it reconnects.
HISTORY = 4096
# A label is a scanned serial number, not a document.
MAX_LABEL = 256
# A follower sent nothing for this long is sent a comment: a client can tell
# a quiet station from one gone without a word.
KEEPALIVE_SECONDS = 15.0
# What a follower's connection may hold unsent before its client is taken
# for one that reads too slowly (a second or more of every slot's changes).
FOLLOWER_BUFFER = 1024 * 1024


def said(line):
    """One line on standard error: the journal's, under systemd."""
    try:
        print(line, file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


def shown(text):
    """Text of a device, a label or a modem as one journal line."""
    if text is None:
        return ""
    return "".join(c if c.isprintable() else "\\x%02x" % ord(c) if ord(c) < 256
                   else "\\u%04x" % ord(c) for c in str(text))


class Station:
    def __init__(self, name, specs, driver=None, require_label=False, earlier_ok=None,
                 present=slots_file.present, log=said):
        self.name = name
        self.driver = driver
        self.require_label = require_label
        # (label) -> id of an earlier good flash with this firmware, or None.
        self.earlier_ok = earlier_ok or (lambda label: None)
        self.present = present
        self.log = log
        self.slots = collections.OrderedDict()
        for spec in specs:
            self.slots[spec.name] = Slot(spec, present(spec.port))
        # Each change has an id "EPOCH.N": a client of an earlier run of the
        # station (another epoch) is given the whole state again.
        self.epoch = secrets.token_hex(4)
        self.serial = 0
        self.history = collections.deque(maxlen=HISTORY)
        self.followers = set()
        # A flush of the followers is due once the changes that came
        # together are published.
        self.flushing = False
        self.closing = False
        self.failed = False
        self.on_failure = lambda: None
        # Labels flashed ok here: a record may still wait in the spool.
        self.flashed_ok = {}

    # -------------------------------------------------------- reading

    def slot(self, name):
        found = self.slots.get(name)
        if found is None or found.retired:
            raise Refused(404, "no slot %s" % name)
        return found

    def view(self):
        return {"station": self.name, "slots": [s.view() for s in self.slots.values()
                                                if not s.retired]}

    # -------------------------------------------------------- changing

    def check_label(self, label):
        if label is None:
            if self.require_label:
                raise Refused(400, "a label is required (--require-label)")
            return None
        if not isinstance(label, str):
            raise Refused(400, "the label must be text")
        if len(label) > MAX_LABEL:
            raise Refused(400, "the label is longer than %d characters" % MAX_LABEL)
        if not label.strip():
            if self.require_label:
                raise Refused(400, "a label is required (--require-label)")
            return None
        return label

    def startable(self, name, label=None):
        """The label a start of slot `name` would take; Refused when it
        cannot start now."""
        if self.closing:
            raise Refused(503, "the station is stopping")
        slot = self.slot(name)
        label = self.check_label(label)
        slot.present = self.present(slot.spec.port)
        slot.can_start()
        return label

    def failed_labels(self, name=None):
        """The labels a retry would start again."""
        return [s.verdict.get("label") for s in self.slots.values()
                if s.state == "failed" and (name is None or s.name == name)
                and s.verdict.get("label") is not None]

    def start(self, name, label=None, earlier=None):
        """Starts slot `name`; Refused when it cannot. `earlier` holds what
        the records said of labels already (the interface asks them away
        from the loop); a label not in it is asked here."""
        label = self.startable(name, label)
        slot = self.slots[name]
        warning, repeat_of = None, None
        if label is not None:
            repeat_of = self.flashed_ok.get(label)
            if not repeat_of:
                repeat_of = (earlier[label] if earlier is not None and label in earlier
                             else self.earlier_ok(label))
            if repeat_of:
                warning = "%s was flashed ok with this firmware before (record %s)" % (
                    label, repeat_of)
        slot.start(label, warning)
        self.driver.start(name, slot.spec.port, slot.spec.switches, slot.spec.config,
                          {"slot": name, "label": label, "repeat_of": repeat_of})
        self.log("tkw-station: slot %s started, label %s%s" % (
            shown(name), shown(label) if label is not None else "none",
            "; warning: " + shown(warning) if warning else ""))
        self.publish(slot)
        return slot

    def stop(self, name):
        slot = self.slot(name)
        slot.stop()
        self.driver.stop(name)
        self.publish(slot)
        return slot

    def retry(self, name=None, earlier=None):
        """Starts a failed slot again with its label, or every failed one;
        the slots started."""
        if name is not None:
            slot = self.slot(name)
            if slot.state != "failed":
                raise Refused(409, "slot %s has not failed (it is %s)" % (name, slot.state))
            return [self.start(name, slot.verdict.get("label"), earlier)]
        started = []
        for slot in list(self.slots.values()):
            if slot.state == "failed" and not slot.retired and \
                    self.present(slot.spec.port):
                started.append(self.start(slot.name, slot.verdict.get("label"), earlier))
        return started

    def changes(self, changes):
        """What the supervisor says: on the loop's thread."""
        for change in changes:
            if change.kind == "failure":
                # No download can go on: the station ends, and its service
                # manager starts it again.
                self.log("tkw-station: the supervisor failed: %s" % change.data["reason"])
                self.failed = True
                self.on_failure()
                continue
            slot = self.slots.get(change.slot)
            if slot is None:
                continue
            d = change.data
            if change.kind == "progress":
                if slot.update(d["phase"], d["stage"], d["sent"], d["total"], d["rate"]):
                    self.publish(slot)
            elif change.kind == "end":
                if not slot.running:
                    continue
                slot.finish(d["result"], d["status"], d["message"], d.get("seconds"),
                            d.get("run"))
                if d["result"] == "ok" and slot.label is not None:
                    self.flashed_ok[slot.label] = d.get("run") or "this station"
                self.log("tkw-station: slot %s %s, status %s, label %s%s" % (
                    shown(slot.name), d["result"],
                    "none" if d["status"] is None else d["status"],
                    shown(slot.label) if slot.label is not None else "none",
                    ": " + shown(d["message"]) if d["result"] != "ok" and d["message"] else ""))
                self.publish(slot)
                if slot.retired:
                    del self.slots[slot.name]
                    self.publish_removed(slot.name)

    def look_for_ports(self):
        """A port that came or went changes its slot's state."""
        for slot in list(self.slots.values()):
            if slot.running or slot.retired:
                continue
            present = self.present(slot.spec.port)
            if present != slot.present:
                slot.present = present
                self.publish(slot)
                if present and slot.spec.auto and not self.closing:
                    # Re-armed by its adapter: the next unit plugged in.
                    if self.require_label:
                        self.log("tkw-station: slot %s not started by itself: a label is "
                                 "required (--require-label)" % shown(slot.name))
                    else:
                        self.start(slot.name)

    def reload(self, specs):
        """The slots file read again: new slots added, changed ones changed
        for their next start, gone ones dropped (a download that runs in
        one finishes first). Nothing that runs is touched."""
        given = collections.OrderedDict((s.name, s) for s in specs)
        for name, slot in list(self.slots.items()):
            if name not in given:
                if slot.running:
                    slot.retired = True
                else:
                    del self.slots[name]
                    self.publish_removed(name)
        for name, spec in given.items():
            slot = self.slots.get(name)
            if slot is None:
                slot = self.slots[name] = Slot(spec, self.present(spec.port))
                self.publish(slot)
            elif slot.spec != spec or slot.retired:
                slot.retired = False
                slot.spec = spec
                if not slot.running:
                    slot.present = self.present(spec.port)
                self.publish(slot)
        # The file's order, the slots that finish last after it.
        order = list(given) + [n for n in self.slots if n not in given]
        self.slots = collections.OrderedDict((n, self.slots[n]) for n in order)

    # -------------------------------------------------------- the stream

    def last_id(self):
        return "%s.%d" % (self.epoch, self.serial)

    def _push(self, kind, data):
        self.serial += 1
        ident = "%s.%d" % (self.epoch, self.serial)
        # Written once for every follower: (serial, id, the frame's bytes).
        self.history.append((self.serial, ident, frame(ident, kind, data)))
        if self.followers and not self.flushing:
            # Once the changes that came together are all published: one
            # write to each follower for all of them.
            self.flushing = True
            asyncio.get_running_loop().call_soon(self.flush)

    def flush(self):
        """Sends each follower what it has not been sent. Followers that
        were sent the same are sent the same bytes, made once."""
        self.flushing = False
        made = {}
        for follower in list(self.followers):
            if follower.sent_up_to == self.serial:
                continue
            data = made.get(follower.sent_up_to)
            if data is None:
                new = self.after(follower.sent_up_to)
                # None: it fell behind what the station keeps.
                data = made[follower.sent_up_to] = \
                    b"" if new is None else b"".join(d for _, _, d in new)
            if not data:
                follower.close()
            else:
                follower.send(data, self.serial)

    def keep_alive(self, now=None):
        """Sends a comment to each follower sent nothing for
        KEEPALIVE_SECONDS; called once a second or so."""
        now = time.monotonic() if now is None else now
        for follower in list(self.followers):
            if now - follower.last_sent >= KEEPALIVE_SECONDS:
                follower.send(b": keep-alive\n\n")

    def publish(self, slot):
        slot.changed_at = utc_now_text()
        self._push("slot", slot.view())

    def publish_removed(self, name):
        self._push("removed", {"slot": name})

    def missed_since(self, last_event_id):
        """The changes after `last_event_id`, or None when they are not all
        kept (another epoch, an id too old or none): the client starts
        again from the whole state."""
        if not last_event_id:
            return None
        epoch, _, number = last_event_id.partition(".")
        if epoch != self.epoch or not number.isdigit():
            return None
        n = int(number)
        if n > self.serial:
            return None
        return self.after(n)

    def after(self, n):
        """The changes after serial `n` (an id this station gave), newest
        last; None when the oldest of them is no longer kept."""
        if n == self.serial:
            return []
        if not self.history or self.history[0][0] > n + 1:
            return None
        # From the newest end: a follower that keeps up wants the last few.
        found = []
        for item in reversed(self.history):
            if item[0] <= n:
                break
            found.append(item)
        found.reverse()
        return found

    def follow(self, follower):
        """`follower` (sent up to its sent_up_to) is sent every change from
        now on, beginning with those it missed meanwhile."""
        self.followers.add(follower)
        if follower.sent_up_to != self.serial:
            self.flush()


class Follower:
    """One client that follows the changes, written to by the station itself
    as they come (no task of its own to wake for each): its connection,
    whether its answer is in HTTP/1.1 chunks, and how far it was sent."""

    def __init__(self, station, transport, chunked):
        self.station = station
        self.transport = transport
        self.chunked = chunked
        self.sent_up_to = station.serial
        self.last_sent = time.monotonic()
        self.gone = asyncio.Event()  # set once it is closed

    def send(self, data, up_to=None):
        transport = self.transport
        if transport is None or transport.is_closing():
            self.close()
            return
        if transport.get_write_buffer_size() > FOLLOWER_BUFFER:
            # Its client reads too slowly: let go, and given the whole state
            # when it reconnects.
            self.close()
            return
        transport.write(b"%x\r\n%s\r\n" % (len(data), data) if self.chunked else data)
        if up_to is not None:
            self.sent_up_to = up_to
        self.last_sent = time.monotonic()

    def close(self):
        """Lets it go: its client left, reads too slowly, or the station
        closes."""
        self.station.followers.discard(self)
        self.gone.set()


def frame(ident, kind, data):
    """One Server-Sent Event."""
    return ("id: %s\nevent: %s\ndata: %s\n\n" % (ident, kind, json_text(data))).encode()


def today_utc():
    return datetime.datetime.now(datetime.timezone.utc).replace(
        hour=0, minute=0, second=0, microsecond=0)


def json_text(data):
    """JSON that stays data wherever it lands: ASCII only, and no <, > or &
    that a page could take for markup (JSON allows them only in strings,
    where \\u escapes say the same)."""
    return (json.dumps(data, ensure_ascii=True, sort_keys=False)
            .replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026"))


def ensure_folder(path):
    os.makedirs(path, exist_ok=True)
    return path
