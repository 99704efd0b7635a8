#!/usr/bin/env python3
"""The records of downloads, on a real SQLite file and a real PostgreSQL
server that these tests start themselves (pg_cluster.py).

Stores: both back ends through the build tree's tkw_records and its
tkw-records (TKW_RECORDS_PROGRAM), with records made here: the schema
migrated from an older version, writes exactly once, every question asked
the same way of both, many writers at once, the adapter's identity.
Fleets: the build tree's tkw-fleet (TKW_FLEET_PROGRAM) running the release
tkw (TKW_BINARY) on the fast clock, behind a stand-in that puts the
simulated modem (with the fault its device's name asks for) where the device
would be: records made whatever ended each download, two stations at once,
a database that goes away mid-fleet, a fleet killed with SIGKILL.
"""

import contextlib
import csv
import datetime
import io
import json
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pg_cluster  # noqa: E402

TKW = os.environ.get("TKW_BINARY", "")
FLEET = os.environ.get("TKW_FLEET_PROGRAM", "")
RECORDS = os.environ.get("TKW_RECORDS_PROGRAM", "")
CATALOGUE = os.environ.get("TKW_CATALOGUE", "")
if not (TKW and FLEET and RECORDS and CATALOGUE):
    sys.exit("set TKW_BINARY, TKW_FLEET_PROGRAM, TKW_RECORDS_PROGRAM, TKW_CATALOGUE (ctest does)")
# The package as the build tree has it, beside the catalogue.
sys.path.insert(0, os.path.dirname(RECORDS))
import tkw_catalogue as catalogue  # noqa: E402
from tkw_records import command, record, schema, spool, store, writer  # noqa: E402

SUCCESS = catalogue.STATUS["Success"]
# The fleet's own rule for where it puts a device's folder.
from tkw_fleet.supervisor import FolderNames, folder_name  # noqa: E402
CLUSTER = None


def setUpModule():
    global CLUSTER
    CLUSTER = pg_cluster.Cluster()


def tearDownModule():
    if CLUSTER is not None:
        CLUSTER.remove()


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


class Home:
    """A data folder of its own (XDG_DATA_HOME and HOME), so that nothing is
    written into the real home: the default records file and the spool."""

    def __init__(self, test):
        self.folder = tempfile.mkdtemp(prefix="tkw-records-")
        test.addCleanup(shutil.rmtree, self.folder, True)
        self.data = os.path.join(self.folder, "data")
        self.spool = os.path.join(self.data, "tkw", "spool")

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TKW_")}
        env.update(XDG_DATA_HOME=self.data, HOME=self.folder, TKW_REAL_BINARY=TKW)
        env.update(extra)
        return env

    def spooled(self, kind=spool.RECORD):
        try:
            return sorted(n for n in os.listdir(self.spool) if n.endswith(kind))
        except FileNotFoundError:
            return []

    def records(self, *args, check=True):
        """tkw-records run with this data folder."""
        result = subprocess.run([RECORDS] + list(args), capture_output=True, text=True,
                                env=self.env(), timeout=120)
        if check and result.returncode != 0:
            raise AssertionError("tkw-records %s: %d %s" % (args, result.returncode,
                                                           result.stderr))
        return result


def ask(*args):
    """tkw-records's answer to a question, in this process (many questions
    cost no program start each): (exit code, output, errors)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            code = command.main(list(args))
        except SystemExit as usage:
            code = usage.code
    return code, out.getvalue(), err.getvalue()


def rows_of(target):
    with store.open_store(target) as st:
        return st.select()


# --------------------------------------------------------------- stores


T0 = datetime.datetime(2024, 5, 2, 6, 0, tzinfo=datetime.timezone.utc)


def made_records():
    """Records of three days on two stations, of every kind of outcome."""
    out = []
    kinds = [("ok", SUCCESS, 0, "Modem reports successful download!"),
             ("failed", 25, 25, "ERROR(25) Modem reports bad CRC"),
             ("failed", 15, 15, "ERROR(15) Handshake failed"),
             ("failed", None, 1, "/dev/ttyUSB9: no such device"),
             ("stopped", 13, 143, "stopped: tkw ended by signal 15")]
    for n in range(60):
        result, status, exit_code, message = kinds[n % 7 % len(kinds)]
        started = T0 + datetime.timedelta(days=n % 3, hours=n % 13, seconds=n)
        seconds = 30.0 + (n * 7) % 23 + 0.25
        good = result == "ok"
        out.append({
            "id": "%08x-0000-4000-8000-%012x" % (n, n * 977),
            "station": "line-%s" % "ab"[n % 2], "device": "/dev/ttyUSB%d" % (n % 4),
            "device_id": "/dev/serial/by-id/usb-FTDI_A10K%d-if00-port0" % (n % 4),
            "usb_vendor": "0403", "usb_product": "6001", "usb_serial": "A10K%d" % (n % 4),
            "label": "SN-%04d" % n if n % 5 else None,
            "slot": str(n % 8 + 1) if n % 3 else None,
            "repeat_of": "%08x-0000-4000-8000-%012x" % (n - 8, (n - 8) * 977) if n % 7 == 6
            else None,
            "switches": json.dumps(["/q", "/p"]), "rate": 115200,
            "firmware_name": "ORV" if n % 4 else None, "firmware_version": "2.%d" % (n % 2),
            "firmware_crc": "0x1A2B", "firmware_package": "built-in",
            "modem_ident": "05 0D 00 0A", "result": result, "status": status,
            "exit_code": exit_code, "message": message,
            "started_at": store.utc_text(started),
            "ended_at": store.utc_text(started + datetime.timedelta(seconds=seconds)),
            "seconds": seconds, "phases": json.dumps({"code image": 20.5}),
            "bytes_sent": 323393 if good else 1000 * n, "xoff_pauses": n % 4,
            "longest_pause_s": 0.05,
            "config": json.dumps([{"command": "ATI",
                                   "reply": ["ORVANE MODEM FIRMWARE V2.%d" % (n % 3), "OK"]}])
            if good else None,
            "config_outcome": "configured 1/1" if good else "", "clock": "real",
            "tkw_version": "1.0.0", "folder": "/srv/run/%d" % n, "trace": None})
    return out


# What a tkw of schema version 1 wrote into a new database, in its own
# words, kept as they were whatever schema.py says today: the migrations
# must take such a database as it is.
VERSION_1 = {
    "sqlite": [
        "CREATE TABLE IF NOT EXISTS tkw_schema (version integer NOT NULL)",
        "INSERT INTO tkw_schema (version) VALUES (0)",
        "CREATE TABLE records (id TEXT PRIMARY KEY, station TEXT NOT NULL, device TEXT NOT NULL, "
        "device_id TEXT, usb_vendor TEXT, usb_product TEXT, usb_serial TEXT, switches TEXT, "
        "rate INTEGER, firmware_name TEXT, firmware_version TEXT, firmware_crc TEXT, "
        "modem_ident TEXT, result TEXT NOT NULL, status INTEGER, exit_code INTEGER, "
        "message TEXT, started_at TEXT NOT NULL, ended_at TEXT, seconds REAL, phases TEXT, "
        "bytes_sent INTEGER, xoff_pauses INTEGER, longest_pause_s REAL, config TEXT, "
        "config_outcome TEXT, clock TEXT, tkw_version TEXT, folder TEXT, trace TEXT, "
        "recorded_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')))",
        "UPDATE tkw_schema SET version = 1",
    ],
    "postgresql": [
        "CREATE TABLE IF NOT EXISTS tkw_schema (version integer NOT NULL)",
        "INSERT INTO tkw_schema (version) VALUES (0)",
        "CREATE TABLE records (id uuid PRIMARY KEY, station text NOT NULL, device text NOT NULL, "
        "device_id text, usb_vendor text, usb_product text, usb_serial text, switches text, "
        "rate integer, firmware_name text, firmware_version text, firmware_crc text, "
        "modem_ident text, result text NOT NULL, status integer, exit_code integer, "
        "message text, started_at timestamptz NOT NULL, ended_at timestamptz, "
        "seconds double precision, phases text, bytes_sent integer, xoff_pauses integer, "
        "longest_pause_s double precision, config text, config_outcome text, clock text, "
        "tkw_version text, folder text, trace text, "
        "recorded_at timestamptz NOT NULL DEFAULT now())",
        "UPDATE tkw_schema SET version = 1",
    ],
}
VERSION_1_COLUMNS = [n for n in schema.COLUMN_NAMES
                     if n not in ("label", "firmware_package", "slot", "repeat_of")]


def made_by_version_1(backend, target, rec):
    """A database as version 1 made it, holding `rec` in its columns."""
    if backend == "sqlite":
        connection = sqlite3.connect(target)
        marker = "?"
    else:
        import psycopg
        connection = psycopg.connect(target)
        marker = "%s"
    with connection:
        for statement in VERSION_1[backend]:
            connection.execute(statement)
        connection.execute("INSERT INTO records (%s) VALUES (%s)" % (
            ", ".join(VERSION_1_COLUMNS), ", ".join([marker] * len(VERSION_1_COLUMNS))),
            [rec[n] for n in VERSION_1_COLUMNS])
    connection.close()


class Stores(unittest.TestCase):
    def targets(self, name):
        """A new SQLite file and a new PostgreSQL database."""
        folder = tempfile.mkdtemp(prefix="tkw-store-")
        self.addCleanup(shutil.rmtree, folder)
        return {"sqlite": os.path.join(folder, name + ".sqlite"),
                "postgresql": CLUSTER.database(name)}

    def test_an_older_schema_is_migrated_in_place(self):
        made = made_records()
        for backend, target in self.targets("older").items():
            with self.subTest(backend=backend):
                # As a tkw of version 1 left it: one record in its columns.
                with store.open_store(target, upto=1) as old:
                    self.assertEqual(old.version(), 1)
                    columns = VERSION_1_COLUMNS
                    old._execute(old.sql("INSERT INTO records (%s) VALUES (%s)" % (
                        ", ".join(columns), ", ".join(["%s"] * len(columns)))),
                        [old._to_db(n, made[1][n]) for n in columns])
                    old._commit()
                with store.open_store(target) as st:
                    self.assertEqual(st.version(), schema.SCHEMA_VERSION)
                    kept = st.select()
                    expected = dict(made[1], label=None, firmware_package=None, slot=None,
                                    repeat_of=None)
                    self.assertEqual(kept, [expected])
                    # The new columns take their values, and the questions
                    # that need them are answered.
                    self.assertEqual(st.insert([made[2]]), 1)
                    self.assertEqual([r["id"] for r in st.select(store.Filters(
                        label=made[2]["label"]))], [made[2]["id"]])
                # A database newer than this program is not written.
                with store.open_store(target) as st:
                    st._execute("UPDATE tkw_schema SET version = 99")
                    st._commit()
                with self.assertRaisesRegex(store.RecordsError, "schema version 99, newer"):
                    store.open_store(target)

    def test_a_database_made_by_version_1_is_migrated(self):
        made = made_records()
        for backend, target in self.targets("first").items():
            with self.subTest(backend=backend):
                made_by_version_1(backend, target, made[1])
                with store.open_store(target) as st:
                    self.assertEqual(st.version(), schema.SCHEMA_VERSION)
                    # Every column of today's, and nothing else.
                    self.assertEqual(st._columns(), set(schema.COLUMN_NAMES) | {"recorded_at"})
                    self.assertEqual(st.select(), [dict(made[1], label=None,
                                                        firmware_package=None, slot=None,
                                                        repeat_of=None)])
                    self.assertEqual(st.insert([made[2]]), 1)
                    self.assertEqual([r["id"] for r in st.select(store.Filters(
                        label=made[2]["label"]))], [made[2]["id"]])

    def test_a_record_is_written_once(self):
        made = made_records()[:3]
        for backend, target in self.targets("once").items():
            with self.subTest(backend=backend):
                with store.open_store(target) as st:
                    self.assertEqual(st.insert(made[:2]), 2)
                    # Again, and beside a new one: only the new one is added.
                    self.assertEqual(st.insert(made), 1)
                    self.assertEqual(st.select(), made)

    def test_every_question_is_answered_alike_on_both(self):
        made = made_records()
        targets = self.targets("questions")
        for target in targets.values():
            with store.open_store(target) as st:
                st.insert(made)
        day2 = (T0 + datetime.timedelta(days=1)).date().isoformat()

        def ids(pick):
            return [r["id"] for r in sorted(made, key=lambda r: (r["started_at"], r["id"]))
                    if pick(r)]

        # options, the records they pick (None: output compared only)
        cases = [
            ([], ids(lambda r: True)),
            (["--station", "line-a", "--since", day2, "--until", day2],
             ids(lambda r: r["station"] == "line-a" and r["started_at"][:10] == day2)),
            (["--since", "2024-05-02T12:00:00Z", "--until", "2024-05-03T06:00"],
             ids(lambda r: "2024-05-02T12:00" <= r["started_at"] < "2024-05-03T06:00")),
            (["--status", "25"], ids(lambda r: r["status"] == 25)),
            (["--status", "failed"], ids(lambda r: r["result"] == "failed")),
            (["--status", "stopped"], ids(lambda r: r["result"] == "stopped")),
            (["--device", "/dev/ttyUSB2"], ids(lambda r: r["device"] == "/dev/ttyUSB2")),
            (["--device", made[3]["device_id"]], ids(lambda r: r["device"] == "/dev/ttyUSB3")),
            (["--label", "SN-0007"], ids(lambda r: r["label"] == "SN-0007")),
            (["--firmware", "ORV 2.1"],
             ids(lambda r: r["firmware_name"] == "ORV" and r["firmware_version"] == "2.1")),
            (["--firmware", "2.0"], ids(lambda r: r["firmware_version"] == "2.0")),
            # The ATI answer, whatever its case.
            (["--reply", "firmware v2.2"],
             ids(lambda r: r["config"] is not None and "V2.2" in r["config"])),
            (["--reply", "100%_"], []),
        ]
        for options, expected in cases:
            with self.subTest(options=options):
                outputs = {}
                for backend, target in targets.items():
                    code, listed, _ = ask("--records", target, "list", "--json", *options)
                    self.assertEqual([r["id"] for r in json.loads(listed)], expected, backend)
                    outputs[backend] = [ask("--records", target, *question, *options)
                                        for question in (["list"], ["summary"],
                                                         ["summary", "--json"],
                                                         ["export", "--format=csv"],
                                                         ["export", "--format=json"])]
                self.assertEqual(outputs["sqlite"], outputs["postgresql"])
        # The summary's figures, by day and station.
        # The program itself, as people run it.
        home = Home(self)
        summary = json.loads(home.records("--records", targets["postgresql"], "summary",
                                          "--json").stdout)
        for group in summary:
            mine = [r for r in made if r["station"] == group["station"]
                    and r["started_at"][:10] == group["day"]]
            failures = {}
            for r in mine:
                if r["result"] != "ok":
                    key = "none" if r["status"] is None else str(r["status"])
                    failures[key] = failures.get(key, 0) + 1
            self.assertEqual(group, {
                "day": group["day"], "station": group["station"], "count": len(mine),
                "good": sum(r["result"] == "ok" for r in mine),
                "failed": sum(r["result"] != "ok" for r in mine),
                "failures": {k: failures[k] for k in sorted(failures, key=lambda k: (
                    k == "none", int(k) if k != "none" else 0))},
                "median_seconds": round(statistics.median(r["seconds"] for r in mine), 3)})
        self.assertEqual(sum(g["count"] for g in summary), len(made))
        # The export holds every column of every record, as written.
        exported = list(csv.DictReader(io.StringIO(ask(
            "--records", targets["sqlite"], "export")[1])))
        self.assertEqual(exported[0]["id"], ids(lambda r: True)[0])
        self.assertEqual(list(exported[0]), schema.COLUMN_NAMES)
        # One record whole, by the start of its id; too short a start is
        # ambiguous, an unknown one is none.
        for backend, target in targets.items():
            with self.subTest(show=backend):
                shown = json.loads(ask("--records", target, "show", made[7]["id"][:8],
                                       "--json")[1])
                self.assertEqual(shown["config"], json.loads(made[7]["config"] or "null"))
                self.assertEqual(shown["label"], made[7]["label"])
                for prefix, said in (("0000000", "more than one"), ("ffff", "no such record")):
                    code, _, errors = ask("--records", target, "show", prefix)
                    self.assertEqual(code, 2)
                    self.assertIn(said, errors)

    def test_many_writers_lose_nothing(self):
        # Sixteen writers at once, each with its own connection, as sixteen
        # fleets' delivery threads would be.
        writers, each = 16, 8
        made = made_records()
        for backend, target in self.targets("writers").items():
            with self.subTest(backend=backend):
                problems = []

                def write(w):
                    try:
                        with store.open_store(target) as st:
                            for n in range(each):
                                r = dict(made[(w * each + n) % len(made)])
                                r["id"] = "%08x-1111-4000-8000-%012x" % (w, n)
                                st.insert([r])
                    except store.RecordsError as error:
                        problems.append(str(error))

                threads = [threading.Thread(target=write, args=(w,)) for w in range(writers)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                self.assertEqual(problems, [])
                with store.open_store(target) as st:
                    self.assertEqual(st.count(), writers * each)

    def test_the_adapter_is_named_where_the_kernel_says(self):
        root = tempfile.mkdtemp(prefix="tkw-sysfs-")
        self.addCleanup(shutil.rmtree, root)
        by_id = os.path.join(root, "by-id")
        tty = os.path.join(root, "class", "tty")
        dev = os.path.join(root, "dev")
        for folder in (by_id, tty, dev):
            os.makedirs(folder)

        def adapter(name, files):
            # The USB device, its interface and the tty's device link.
            usb = os.path.join(root, "devices", name)
            interface = os.path.join(usb, name + ":1.0")
            os.makedirs(interface)
            for key, value in files.items():
                with open(os.path.join(usb, key), "w") as f:
                    f.write(value + "\n")
            os.makedirs(os.path.join(tty, name))
            os.symlink(interface, os.path.join(tty, name, "device"))
            open(os.path.join(dev, name), "w").close()

        adapter("ttyUSB0", {"idVendor": "0403", "idProduct": "6001", "serial": "A10K3"})
        adapter("ttyACM0", {"idVendor": "2341", "idProduct": "0043"})
        os.symlink(os.path.join(dev, "ttyUSB0"), os.path.join(by_id, "usb-FTDI_A10K3-port0"))
        open(os.path.join(dev, "pts3"), "w").close()
        cases = [
            ("ttyUSB0", os.path.join(by_id, "usb-FTDI_A10K3-port0"), "0403", "6001", "A10K3"),
            ("ttyACM0", None, "2341", "0043", None),  # no serial number, no by-id link
            ("pts3", None, None, None, None),  # a pseudo-terminal: nothing
        ]
        for name, link, vendor, product, serial in cases:
            with self.subTest(device=name):
                self.assertEqual(record.adapter_identity(os.path.join(dev, name), by_id, tty),
                                 {"device_id": link, "usb_vendor": vendor,
                                  "usb_product": product, "usb_serial": serial})
        # The by-id name leads to the same adapter as its path.
        self.assertEqual(record.adapter_identity(os.path.join(by_id, "usb-FTDI_A10K3-port0"),
                                                 by_id, tty)["usb_serial"], "A10K3")

    def test_the_firmware_where_the_events_name_it(self):
        # The start event names the firmware flashed where tkw gives it; a
        # stream without it leaves the columns empty.
        firmware = {"name": "ORVANE", "version": "2.31", "crc": "0x1A2B", "package": "built-in"}
        for start, expected in (({"firmware": firmware}, ("ORVANE", "2.31", "0x1A2B",
                                                          "built-in")),
                                ({}, (None, None, None, None))):
            with self.subTest(start=start):
                got = record.facts([dict(event="start", switches=["/q"], rate=57600, **start)])
                self.assertEqual(tuple(got["firmware_" + k] for k in firmware), expected)

    def test_a_record_that_cannot_be_spooled(self):
        # The spool's folder cannot be made (a file stands in its way): the
        # record goes to its database from memory; with the database away
        # too, one line says it is lost.
        home = Home(self)
        blocked = os.path.join(home.folder, "file")
        open(blocked, "w").close()
        good = os.path.join(home.folder, "records.sqlite")
        away = CLUSTER.url("no_such_database")
        made = made_records()[0]
        for target, delivered in ((good, True), (away, False)):
            with self.subTest(target=target):
                recorder = writer.Recorder(target, spool.Spool(os.path.join(blocked, "spool")))
                self.assertFalse(recorder.begin(dict(made)))
                recorder.end(dict(made), [], {"result": "ok", "status": SUCCESS,
                                              "exit_code": 0, "message": "",
                                              "seconds": 1.0, "config_outcome": ""})
                lines = recorder.close()
                if delivered:
                    self.assertEqual(lines, [])
                    self.assertEqual([r["id"] for r in rows_of(good)], [made["id"]])
                else:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn("the record of %s is lost" % made["device"], lines[0])
                    self.assertIn("Not a directory", lines[0])
                    self.assertIn("no_such_database", lines[0])


    # ------------------------------------------------- records made, added

    def test_a_record_holds_only_what_both_databases_take(self):
        # What a fleet or a crafted stream may hand over: bytes that are not
        # UTF-8 from argv, NUL and escapes, numbers out of the schema's range
        # or of the wrong kind. Each is made storable or left out and said,
        # and the record is then taken by both back ends alike.
        made = made_records()[0]
        base = dict(made, station="line\x1b]0;PWNED\x07", label="/dev/x=SN\udcff1",
                    folder="/srv/out\udcfe/dev", device="/dev/tty\x00USB0")
        events = [{"event": "start", "switches": ["/q", "\udcff", "\x00"], "rate": 2 ** 31,
                   "clock": "fast", "firmware": {"name": "ORV\u202e", "version": 2.31}},
                  {"event": "phase", "phase": "config", "edge": "end", "commands": 1,
                   "answered": 1, "errors": [],
                   "replies": [{"command": "ATI", "reply": ["A\x00B", "\udcff", 1.5]}]},
                  {"event": "phase", "stage": "code", "phase": "image", "edge": "end",
                   "sent": 10, "xoff": True, "longest_xoff_s": float("inf")}]
        outcome = {"result": "failed", "status": 1.0, "exit_code": -2 ** 31,
                   "message": "bad\nline", "seconds": float("nan"), "config_outcome": ""}
        rec = record.make_record(base, events, outcome)
        self.assertEqual((rec["station"], rec["label"], rec["folder"], rec["device"]),
                         ("line\\x1b]0;PWNED\\x07", "/dev/x=SN\\xff1", "/srv/out\\xfe/dev",
                          "/dev/tty\\x00USB0"))
        self.assertEqual(json.loads(rec["switches"]), ["/q", "\\xff", "\\x00"])
        self.assertEqual(json.loads(rec["config"]),
                         [{"command": "ATI", "reply": ["A\\x00B", "\\xff", 1.5]}])
        self.assertEqual((rec["firmware_name"], rec["exit_code"]), ("ORV\\u202e", -2 ** 31))
        for column in ("rate", "firmware_version", "status", "xoff_pauses", "longest_pause_s",
                       "seconds"):
            with self.subTest(column=column):
                self.assertIsNone(rec[column])
                self.assertIn(column + ":", rec["message"])
        self.assertTrue(rec["message"].startswith("bad\\nline [left out: "), rec["message"])
        for backend, target in self.targets("storable").items():
            with self.subTest(backend=backend):
                with store.open_store(target) as st:
                    self.assertEqual(st.insert([rec]), 1)
                    self.assertEqual(st.select(), [rec])
                # The label as it was given finds it.
                code, listed, _ = ask("--records", target, "list", "--json", "--label",
                                      "/dev/x=SN\udcff1")
                self.assertEqual([r["id"] for r in json.loads(listed)], [rec["id"]])
        # Asked to be strict (tkw-records add), it says why instead.
        with self.assertRaisesRegex(record.RecordError, "rate: 2147483648 is no 32-bit"):
            record.make_record(base, events, outcome, strict=True)
        # Nothing wrong: the record is as given.
        good = record.make_record(dict(made), [], {k: made[k] for k in (
            "result", "status", "exit_code", "message", "seconds", "config_outcome")},
            strict=True)
        self.assertEqual(good["message"], made["message"])

    def run_file(self, home, name, lines):
        path = os.path.join(home.folder, name)
        with open(path, "wb") as f:
            f.write(b"".join(line if isinstance(line, bytes) else
                             json.dumps(line).encode() + b"\n" for line in lines))
        return path

    def test_add_of_what_is_no_file_is_one_line(self):
        # A FIFO would wait for a writer for ever, a device never end.
        home = Home(self)
        fifo = os.path.join(home.folder, "events.fifo")
        os.mkfifo(fifo)
        for events, said in ((fifo, "a FIFO, not a file"), (home.folder, "a folder, not a file"),
                             ("/dev/zero", "a device, not a file")):
            with self.subTest(events=events):
                result = subprocess.run([RECORDS, "add", "--events", events],
                                        capture_output=True, text=True, env=home.env(),
                                        stdin=subprocess.DEVNULL, timeout=120)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr.splitlines(),
                                 ["tkw-records: %s: %s" % (events, said)])

    def test_add_of_a_malformed_stream_is_one_line(self):
        home = Home(self)
        target = os.path.join(home.folder, "records.sqlite")
        start = {"event": "start", "switches": ["/q"], "rate": 57600, "clock": "fast",
                 "device": "modem"}
        end = {"event": "end", "exit": 0, "status": SUCCESS, "utc": "2026-12-18T06:00:00Z",
               "wall_s": 1.5}

        def phase(**fields):
            return dict({"event": "phase", "edge": "end"}, **fields)

        # the stream, what the one line says (None: the record is made)
        cases = [
            ([{"event": "end", "utc": "garbage"}], "ended_at: \"garbage\" is no time"),
            ([start, dict(end, exit="0")], "exit_code: \"0\" is no 32-bit integer"),
            ([dict(start, firmware=["ORV"]), end], "firmware is [\"ORV\"], not an object"),
            ([phase(phase="image", stage="code", edge="begin", t="1"), end],
             "phases: code image's t is \"1\""),
            ([phase(phase="looking", ident="05 0D"), end], "modem_ident: the ident is"),
            ([phase(phase="looking", ident=[5, 256]), end], "modem_ident: the ident is"),
            ([{"event": "progress", "stage": "code", "sent": "100"}, end],
             "bytes_sent: a progress event's sent is \"100\""),
            ([dict(end, signal="TERM")], "the end's signal is \"TERM\""),
            ([dict(end, utc=5)], "ended_at: 5 is no time"),
            ([dict(end, wall_s="1.5")], "seconds: \"1.5\" is no number"),
            ([dict(end, status=2 ** 40)], "status: 1099511627776 is no 32-bit integer"),
            ([dict(end, utc="9999-12-31T23:00:00-05:00")], "is no time"),
            ([dict(start, device=5), end], "device: 5 is no text"),
            ([dict(start, rate=True), end], "rate: true is no 32-bit integer"),
            ([start], "the run has not ended"),
            # A last line without its newline is no event, an end included.
            ([start, json.dumps(end).encode()],
             "the run has not ended (no end event; its last line (%d bytes) has no newline"
             % len(json.dumps(end))),
            # Taken: lines that are no event are passed over, numbers where
            # replies were are kept as they are and shown.
            ([b"[1, 2]\n", b"5\n", b"\"end\"\n", b"\xff\xfe{\n", b"[" * 100000 + b"\n",
              {"event": "message", "text": "x" * (1 << 20)},
              phase(phase="config", commands=2, answered=2, errors=[],
                    replies=[{"command": "ATI", "reply": [5, None]}, 7]),
              start, json.dumps(end).encode() + b"\n"], None),
        ]
        for n, (lines, said) in enumerate(cases):
            with self.subTest(case=n, said=said):
                path = self.run_file(home, "run%d.jsonl" % n, lines)
                result = home.records("--records", target, "add", "--events", path,
                                      "--tkw", "/bin/false", check=False)
                self.assertNotIn("Traceback", result.stderr)
                if said is None:
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    record_id = result.stdout.strip()
                    shown = home.records("--records", target, "show", record_id).stdout
                    self.assertIn("  ATI -> 5 | null\n  7\n", shown)
                    self.assertIn("\nmessage: \n", shown)
                    continue
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(said, result.stderr)
        self.assertEqual(home.spooled(), [])

    def test_the_same_run_added_twice_is_one_record(self):
        home = Home(self)
        run = "5ff311d6-0c1e-4a51-9b7e-2f7d1c2a9e10"
        start = {"event": "start", "switches": ["/q"], "rate": 57600, "device": "modem"}
        end = {"event": "end", "exit": 0, "status": SUCCESS, "utc": "2026-12-18T06:00:00Z",
               "wall_s": 1.5}
        streams = {
            "tkw's id": [dict(start, run=run), end],
            "no id": [start, end],
            "no id of tkw's form": [dict(start, run=run.upper()), end],
        }
        for backend, target in self.targets("twice").items():
            ids = {}
            for name, lines in streams.items():
                with self.subTest(backend=backend, stream=name):
                    path = self.run_file(home, "run.jsonl", lines)
                    first = home.records("--records", target, "add", "--events", path,
                                         "--tkw", "/bin/false")
                    again = home.records("--records", target, "add", "--events", path,
                                         "--tkw", "/bin/false", "--label", "SN-2")
                    self.assertEqual(first.stdout, again.stdout)
                    self.assertEqual(again.stderr, "tkw-records: %s: already recorded\n" % path)
                    ids[name] = first.stdout.strip()
            self.assertEqual(ids["tkw's id"], run)
            self.assertNotEqual(ids["no id"], ids["no id of tkw's form"])
            self.assertEqual(sorted(r["id"] for r in rows_of(target)), sorted(ids.values()))
            self.assertEqual([r["label"] for r in rows_of(target)], [None] * 3)

    # ----------------------------------------------------- what is shown

    def test_stored_text_is_escaped_on_a_terminal(self):
        # Records as another program may have written them: raw escapes,
        # a newline that would forge a row, a right-to-left override,
        # replies and phases of other shapes.
        made = made_records()[:2]
        hostile = dict(made[0], station="line\x1b]0;PWNED\x07", label="SN-1\nFORGED  ROW",
                       message="ok\u202etxt.exe\r", firmware_name="ORV\x1b[2J",
                       config=json.dumps([{"command": "AT\x1b", "reply": "1\x07"}, 3]),
                       phases=json.dumps({"code\nimage": "long"}))
        bad = ("\x1b", "\x07", "\u202e", "\r", "\nFORGED")
        for backend, target in self.targets("shown").items():
            with store.open_store(target) as st:
                st.insert([hostile, made[1]])
            for question in (["list"], ["summary"], ["show", hostile["id"]]):
                with self.subTest(backend=backend, question=question):
                    code, said, _ = ask("--records", target, *question)
                    self.assertEqual(code, 0)
                    for text in bad:
                        self.assertNotIn(text, said)
                    if question == ["list"]:
                        self.assertEqual(len(said.splitlines()), 3)
                        self.assertIn("SN-1\\nFORGED  ROW", said)
            shown = ask("--records", target, "show", hostile["id"])[1]
            self.assertIn("\n  AT\\x1b -> 1\\x07\n  3\n", shown)
            self.assertIn("\n  code\\nimage      long\n", shown)
            # JSON and CSV for programs and files are exact.
            listed = json.loads(ask("--records", target, "list", "--json")[1])
            self.assertEqual(listed[0]["station"], hostile["station"])
            exported = list(csv.DictReader(io.StringIO(ask("--records", target, "export")[1],
                                                       newline="")))
            self.assertEqual(exported[0]["label"], hostile["label"])
        # A CSV export to a terminal is escaped as list is.
        master, slave = os.openpty()
        try:
            result = subprocess.run([RECORDS, "--records", target, "export"], stdout=slave,
                                    stderr=subprocess.PIPE, env=Home(self).env(), timeout=120)
        finally:
            os.close(slave)
        said = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            said += chunk
        os.close(master)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"line\\x1b]0;PWNED\\x07", said)
        self.assertIn(b"txt.exe\\r,", said)
        for text in bad:
            if text != "\r":  # the terminal's own line ends
                self.assertNotIn(text.encode(), said)

    def test_odd_options_are_one_line(self):
        made = made_records()
        first, last = made[0]["started_at"], max(r["started_at"] for r in made)
        # options, exit code, records listed (None: refused)
        cases = [
            (["--until=9999-12-31"], 0, len(made)),
            (["--until=9999-12-31T23:00-05:00"], 0, len(made)),
            (["--since=0001-01-01T00:00+01:00"], 0, len(made)),
            (["--since=9999-12-31T23:00-05:00"], 0, 0),
            (["--until=0001-01-01T00:30+01:00"], 0, 0),
            (["--until=" + last[:10].replace("-", "")], 2, None),
            (["--since=2024-W18"], 2, None),
            (["--since="], 2, None),
            (["--since=" + first[:16]], 0, len(made)),
            (["--limit=-1"], 2, None),
            (["--limit=0"], 0, 0),
            (["--limit=" + "9" * 30], 0, len(made)),
            (["--status=" + "9" * 30], 2, None),
            (["--label=\udcff"], 0, 0),
            (["--reply=\udcff%_"], 0, 0),
        ]
        for backend, target in self.targets("odd").items():
            with store.open_store(target) as st:
                st.insert(made)
            for options, code, count in cases:
                with self.subTest(backend=backend, options=options):
                    got, listed, errors = ask("--records", target, "list", "--json", *options)
                    self.assertEqual(got, code, errors)
                    if count is None:
                        # The usage, then one line with the reason.
                        self.assertIn("error: argument", errors.splitlines()[-1])
                    else:
                        self.assertEqual(len(json.loads(listed)), count)
            with self.subTest(backend=backend, show="not UTF-8"):
                self.assertEqual(ask("--records", target, "show", "\udcff\x1b"),
                                 (2, "", "tkw-records: \\xff\\x1b: no such record\n"))

    def test_reply_is_searched_in_replies_only(self):
        made = made_records()[:4]
        made[0]["config"] = json.dumps([{"command": "ATI", "reply": ["ORVANE V2.31", "OK"]}])
        made[1]["config"] = json.dumps([{"command": "AT+ORVANE", "reply": ["ERROR"]}])
        # Shapes no fleet writes, and a NUL that PostgreSQL's JSON refuses:
        # passed over, never an error.
        made[2]["config"] = json.dumps([5, {"command": "X", "reply": "orvane one"},
                                        {"reply": {"a": 1}}])
        made[3]["config"] = json.dumps([{"command": "ATZ", "reply": ["\x00ORVANE"]}])
        cases = [("ATI", []), ("orvane", [0, 2, 3]), ("+ORVANE", []), ("error", [1]),
                 ("V2.31", [0])]
        for backend, target in self.targets("replies").items():
            with store.open_store(target) as st:
                st.insert(made)
            for text, picked in cases:
                with self.subTest(backend=backend, reply=text):
                    code, listed, errors = ask("--records", target, "list", "--json",
                                               "--reply", text)
                    self.assertEqual((code, errors), (0, ""))
                    self.assertEqual(sorted(r["id"] for r in json.loads(listed)),
                                     sorted(made[n]["id"] for n in picked))

    def test_export_never_overwrites_unasked_nor_leaves_half_a_file(self):
        home = Home(self)
        target = os.path.join(home.folder, "records.sqlite")
        with store.open_store(target) as st:
            st.insert(made_records()[:3])
        out = os.path.join(home.folder, "out.csv")
        with open(out, "w") as f:
            f.write("kept\n")
        refused = home.records("--records", target, "export", "-o", out, check=False)
        self.assertEqual((refused.returncode, refused.stderr),
                         (2, "tkw-records: %s exists; --force replaces it\n" % out))
        with open(out) as f:
            self.assertEqual(f.read(), "kept\n")
        home.records("--records", target, "export", "-o", out, "--force")
        with open(out, newline="") as f:
            self.assertEqual(len(list(csv.reader(f))), 4)
        self.assertEqual([n for n in os.listdir(home.folder) if n.startswith(".")], [])
        # output, exit code
        for output, code in ((os.path.join(home.folder, "no", "out.csv"), 1),
                             (home.folder, 2), ("", 2)):
            with self.subTest(output=output):
                got, said, errors = ask("--records", target, "export", "-o", output, "--force")
                self.assertEqual((got, said), (code, ""))
                # One line (after argparse's usage for an empty name).
                self.assertEqual(len(errors.splitlines()), 1 if output else 6, errors)
                self.assertTrue(errors.splitlines()[-1].startswith("tkw-records"), errors)
        # Standard output that cannot be written: one line; a reader that
        # had enough: nothing said.
        for question in (["list"], ["export"], ["summary", "--json"], ["show", "00000000"]):
            with self.subTest(question=question):
                with open("/dev/full", "w") as full:
                    result = subprocess.run([RECORDS, "--records", target] + question,
                                            stdout=full, stderr=subprocess.PIPE, text=True,
                                            env=home.env(), timeout=120)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, "tkw-records: standard output: No space left on device\n"))
        piped = subprocess.run("'%s' --records '%s' export | head -c 1" % (RECORDS, target),
                               shell=True, capture_output=True, text=True, env=home.env(),
                               timeout=120)
        self.assertEqual((piped.stdout, piped.stderr), ("i", ""))


# ------------------------------------------------------------- delivery


def spool_in_order(folder, target, recs):
    """Records spooled as a run would leave them, oldest first; their
    files' times set apart, since delivery goes by them."""
    sp = spool.Spool(folder)
    for n, rec in enumerate(recs):
        sp.put_record(target, rec)
        path = os.path.join(folder, rec["id"] + spool.RECORD)
        os.utime(path, ns=(10**18 + n * 10**9,) * 2)
    return sp


def unprivileged():
    """What makes a child run as a user whose file modes count (nobody when
    the tests run as root, who ignores them); None when we are one."""
    ids = pg_cluster._unprivileged()
    return None if ids is None else pg_cluster._become(ids)


# Records the databases refuse for what they hold, as nothing made by
# make_record should be, yet may be (an older tkw's spool, a stream given to
# add): (what, changes, the back ends that refuse it, what the reason says).
REFUSED = [
    ("not UTF-8", {"label": "SN\udcff1"}, ("sqlite", "postgresql"), "utf-8"),
    ("a NUL", {"label": "SN\x001"}, ("postgresql",), "NUL"),
    ("beyond 32 bits", {"bytes_sent": 2**31}, ("postgresql",), "out of range"),
    ("beyond 64 bits", {"bytes_sent": 2**70}, ("sqlite", "postgresql"), "too large|out of range"),
    ("refused until mended", {"label": "SN-refused"}, ("sqlite", "postgresql"),
     "refused by the test|check constraint"),
]


def refuse(target, on=True):
    """The database refuses the label SN-refused (a rule of its own, as a
    database may have), or takes it again: the database mended."""
    with store.open_store(target) as st:
        if st.backend == "sqlite":
            st._execute("DROP TRIGGER IF EXISTS refuse" if not on else
                        "CREATE TRIGGER refuse BEFORE INSERT ON records WHEN "
                        "NEW.label = 'SN-refused' BEGIN SELECT RAISE(ABORT, "
                        "'refused by the test'); END")
        else:
            st._execute("ALTER TABLE records DROP CONSTRAINT refuse" if not on else
                        "ALTER TABLE records ADD CONSTRAINT refuse CHECK "
                        "(label IS DISTINCT FROM 'SN-refused')")
        st._commit()


class Delivery(unittest.TestCase):
    def targets(self, name):
        folder = tempfile.mkdtemp(prefix="tkw-delivery-")
        self.addCleanup(shutil.rmtree, folder, True)
        return {"sqlite": os.path.join(folder, name + ".sqlite"),
                "postgresql": CLUSTER.database(name)}

    def test_a_refused_record_is_set_aside_and_holds_up_no_other(self):
        made = made_records()
        for backend, target in self.targets("refused").items():
            with self.subTest(backend=backend):
                home = Home(self)
                refuse(target)
                bad = [dict(made[n], **changes) for n, (_, changes, _, _) in
                       enumerate(REFUSED)]
                good = made[10:12]
                # The refused ones first: every later record still goes.
                spool_in_order(home.spool, target, bad + good)
                refused = {rec["id"]: case for rec, case in zip(bad, REFUSED)
                           if backend in case[2]}
                result = home.records("sync", check=False)
                self.assertEqual((result.returncode, result.stdout), (0, "%d records delivered; "
                                 "0 waiting; %d set aside\n" % (len(bad) + len(good) -
                                                                len(refused), len(refused))))
                said = result.stderr.splitlines()
                self.assertEqual(len(said), len(refused), result.stderr)
                for line, (rec_id, (what, _, _, reason)) in zip(said, refused.items()):
                    self.assertRegex(line, r"^tkw-records: the record %s of \S+ is set aside: "
                                     r".*(%s)" % (rec_id, reason), what)
                self.assertEqual(sorted(r["id"] for r in rows_of(target)),
                                 sorted(r["id"] for r in bad + good if r["id"] not in refused))
                # Said once: a later sync neither waits for them nor fails.
                result = home.records("sync", check=False)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, "0 records delivered; 0 waiting; %d set aside\n"
                                  % len(refused), ""))

                listed = json.loads(home.records("aside", "list", "--json").stdout)
                self.assertEqual(sorted(e["id"] for e in listed), sorted(refused))
                for entry in listed:
                    self.assertRegex(entry["reason"], refused[entry["id"]][3])
                    self.assertEqual(entry["entry"]["record"]["id"], entry["id"])
                table = home.records("aside", "list").stdout.splitlines()
                self.assertEqual(table[0].split()[:4], ["SET", "ASIDE", "(UTC)", "DEVICE"])
                self.assertEqual(len(table), 1 + len(refused))
                mended = next(i for i, case in refused.items() if case[0].startswith("refused"))
                shown = home.records("aside", "show", mended[:13]).stdout
                self.assertIn("id: %s\n" % mended, shown)
                self.assertRegex(shown, "reason: .*(refused by the test|check constraint)")
                self.assertIn('"label": "SN-refused"', shown)
                for args in (["show", "ffff"], ["retry", "ffff"], ["discard", "ffff"],
                             ["retry"], ["retry", mended, "--all"]):
                    result = home.records("aside", *args, check=False)
                    self.assertEqual(result.returncode, 2, args)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)

                # The database mended, the record it refused goes.
                refuse(target, False)
                result = home.records("aside", "retry", mended, check=False)
                self.assertEqual((result.returncode, result.stdout),
                                 (0, "1 record delivered; 0 waiting; %d set aside\n"
                                  % (len(refused) - 1)))
                self.assertIn(mended, [r["id"] for r in rows_of(target)])
                # Still refused: set aside again, and said.
                result = home.records("aside", "retry", "--all", check=False)
                self.assertEqual((result.returncode, result.stdout),
                                 (1, "0 records delivered; 0 waiting; %d set aside\n"
                                  % (len(refused) - 1)))
                self.assertEqual(len(result.stderr.splitlines()), len(refused) - 1)
                rest = [i for i in refused if i != mended]
                result = home.records("aside", "discard", *rest)
                self.assertEqual(result.stdout, "".join("%s discarded\n" % i for i in rest))
                self.assertEqual(home.records("aside", "list").stdout.splitlines()[1:], [])
                self.assertEqual(home.spooled() + home.spooled(spool.ASIDE), [])
                self.assertEqual(home.records("sync").stdout, "0 records delivered; 0 waiting\n")

    def test_the_fleet_says_once_what_it_set_aside(self):
        # An earlier run left a record the database refuses: the fleet's
        # recorder sets it aside, delivers its own, and its last lines say so.
        made = made_records()
        for backend, target in self.targets("fleet_aside").items():
            with self.subTest(backend=backend):
                home = Home(self)
                bad = dict(made[0], label="SN\udcff1")
                spool_in_order(home.spool, target, [bad])
                recorder = writer.Recorder(target, spool.Spool(home.spool))
                base = {k: made[1][k] for k in ("id", "station", "device", "label", "folder",
                                                "started_at")}
                recorder.end(base, [], {"result": "ok", "status": SUCCESS, "exit_code": 0,
                                        "message": "", "seconds": 1.0, "config_outcome": ""})
                lines = recorder.close()
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], r"^the record %s of %s is set aside in %s: .*utf-8.*; "
                                 "tkw-records aside lists it$" % (bad["id"], bad["device"],
                                                                   home.spool))
                self.assertEqual([r["id"] for r in rows_of(target)], [made[1]["id"]])
                self.assertEqual([i for i, _, _ in recorder.aside], [bad["id"]])
                self.assertEqual(home.spooled(), [])
                self.assertEqual(home.spooled(spool.ASIDE), [bad["id"] + spool.ASIDE])

    def test_no_password_in_the_spool_or_any_message(self):
        secret = "S3cret-pw"
        CLUSTER.password_role("pwuser", secret)
        database = CLUSTER.database("passwords")
        plain = CLUSTER.url("passwords").replace("user=" + pg_cluster.USER, "user=pwuser")
        forms = {"password=": plain + "&password=" + secret,
                 "user:password@": "postgresql://pwuser:%s@/passwords?host=%s"
                                   % (secret, CLUSTER.folder)}
        self.assertTrue(database)
        made = iter(made_records())

        def no_secret(home, *texts):
            for text in texts:
                self.assertNotIn(secret, text)
                self.assertNotIn("Traceback", text)
            for folder, _, names in os.walk(home.folder):
                for name in names:
                    with open(os.path.join(folder, name), "rb") as f:
                        self.assertNotIn(secret.encode(), f.read(), name)

        for form, url in forms.items():
            with self.subTest(form=form):
                home = Home(self)
                # Spooled as a fleet spools it: without the password, which
                # comes back from the target given to sync.
                rec = next(made)
                spool_in_order(home.spool, url, [rec])
                no_secret(home)
                result = home.records("sync", check=False)
                self.assertEqual((result.returncode, result.stdout),
                                 (1, "0 records delivered; 1 waiting\n"))
                self.assertIn("password", result.stderr)
                no_secret(home, result.stdout, result.stderr)
                result = home.records("--records", url, "sync")
                self.assertEqual(result.stdout, "1 record delivered; 0 waiting\n")
                # libpq's own means: PGPASSWORD (or ~/.pgpass).
                rec = next(made)
                spool_in_order(home.spool, url, [rec])
                result = subprocess.run([RECORDS, "sync"], capture_output=True, text=True,
                                        env=home.env(PGPASSWORD=secret), timeout=120)
                self.assertEqual(result.stdout, "1 record delivered; 0 waiting\n")
                # An older tkw's spool kept the password: still delivered,
                # and never written again when set aside.
                older = [next(made), dict(next(made), label="SN\udcff2")]
                for n, r in enumerate(older):
                    path = os.path.join(home.spool, r["id"] + spool.RECORD)
                    with open(path, "w") as f:
                        json.dump({"target": url, "record": r}, f)
                    os.utime(path, ns=(10**18 + n * 10**9,) * 2)
                result = home.records("sync", check=False)
                self.assertEqual((result.returncode, result.stdout),
                                 (0, "1 record delivered; 0 waiting; 1 set aside\n"))
                no_secret(home, result.stdout, result.stderr,
                          home.records("aside", "list").stdout,
                          home.records("aside", "show", older[1]["id"]).stdout)
                self.assertEqual(home.spooled(), [])
                delivered = [r["id"] for r in rows_of(url)]
                self.assertIn(older[0]["id"], delivered)
                self.assertNotIn(older[1]["id"], delivered)

    def test_a_target_that_cannot_be_read(self):
        # An older run spooled a record for a mistyped URL: said once,
        # without its password, and set aside; no later sync or fleet falls
        # over it, and records for a good target still go.
        home = Home(self)
        typo = "postgresql://tkw:SECRET@[::1/tkw"
        good = os.path.join(home.folder, "line.sqlite")
        made = made_records()
        for n, (target, rec) in enumerate(((typo, made[0]), (good, made[1]))):
            path = os.path.join(home.spool, rec["id"] + spool.RECORD)
            os.makedirs(home.spool, exist_ok=True)
            with open(path, "w") as f:
                json.dump({"target": target, "record": rec}, f)
            os.utime(path, ns=(10**18 + n * 10**9,) * 2)
        recorder = writer.Recorder(good, spool.Spool(home.spool))
        lines = recorder.close()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^the record %s of \S+ is set aside in .*postgresql://tkw:"
                         r"\*\*\*@\[::1/tkw: not a PostgreSQL URL" % made[0]["id"])
        self.assertEqual([r["id"] for r in rows_of(good)], [made[1]["id"]])
        result = home.records("sync")
        self.assertEqual((result.stdout, result.stderr),
                         ("0 records delivered; 0 waiting; 1 set aside\n", ""))
        for text in [home.records("aside", "list").stdout] + lines:
            self.assertNotIn("SECRET", text)
        for name in home.spooled(spool.ASIDE):
            with open(os.path.join(home.spool, name)) as f:
                self.assertNotIn("SECRET", f.read())
        # Given to tkw-records: one line, exit 2, the password never shown.
        for bad in (typo, "postgresql://tkw@host:port/tkw?password=SECRET", home.folder):
            for command_line in (["list"], ["sync"], ["aside", "list"]):
                with self.subTest(target=bad, command=command_line):
                    result = home.records("--records", bad, *command_line, check=False)
                    self.assertEqual(result.returncode, 2)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertNotIn("SECRET", result.stderr)
                    self.assertEqual(result.stdout, "")

    def test_a_locked_database_holds_no_fleet(self):
        # A database held by another writer: the recorder's last pass gives
        # up after its bound, or at once when told to stop, and the record
        # waits in the spool. No figure is asserted: only that close()
        # returned, which it never did while the lock lasted.
        folder = tempfile.mkdtemp(prefix="tkw-locked-")
        self.addCleanup(shutil.rmtree, folder, True)
        sqlite = os.path.join(folder, "line.sqlite")
        postgres = CLUSTER.database("locked")
        made = iter(made_records())

        def hold_sqlite():
            store.open_store(sqlite).close()
            holder = sqlite3.connect(sqlite, isolation_level=None)
            holder.execute("BEGIN EXCLUSIVE")
            return holder

        def hold_postgres():
            import psycopg
            store.open_store(postgres).close()
            holder = psycopg.connect(postgres)
            holder.execute("LOCK TABLE records IN ACCESS EXCLUSIVE MODE")
            return holder

        stop = threading.Event()
        stop.set()
        # (back end, the target, its holder, the delivery's bound, close()'s
        # arguments)
        cases = [
            ("sqlite", sqlite, hold_sqlite, store.DELIVERY_SECONDS, {}),
            # A delivery that would wait an hour: close() keeps its own bound,
            # and obeys a stop.
            ("sqlite", sqlite, hold_sqlite, 3600, {"timeout": 1}),
            ("sqlite", sqlite, hold_sqlite, 3600, {"timeout": 3600, "stop": stop}),
            ("postgresql", postgres, hold_postgres, store.DELIVERY_SECONDS,
             {"timeout": 3600}),
            ("postgresql", postgres, hold_postgres, 3600, {"stop": stop}),
        ]
        for backend, target, hold, wait, arguments in cases:
            with self.subTest(backend=backend, wait=wait, close=arguments):
                home = Home(self)
                holder = hold()
                recorder = writer.Recorder(target, spool.Spool(home.spool), wait=wait)
                try:
                    rec = next(made)
                    recorder.end({k: rec[k] for k in ("id", "station", "device",
                                                      "started_at")}, [],
                                 {"result": "ok", "status": SUCCESS, "exit_code": 0,
                                  "message": "", "seconds": 1.0, "config_outcome": ""})
                    lines = []
                    closing = threading.Thread(
                        target=lambda: lines.extend(recorder.close(**arguments)), daemon=True)
                    closing.start()
                    closing.join(300)
                    self.assertFalse(closing.is_alive(), "close() did not return")
                    self.assertEqual(home.spooled(), [rec["id"] + spool.RECORD])
                    self.assertEqual(len(lines), 1, lines)
                    self.assertRegex(lines[0], "^1 record waits in %s .*tkw-records sync "
                                     "delivers it$" % home.spool)
                finally:
                    holder.rollback()
                    holder.close()
                    # The thread, if it still waits, ends once the lock is gone
                    # (and may deliver the record then).
                    recorder.thread.join(300)
                home.records("--records", target, "sync")
                self.assertIn(rec["id"], [r["id"] for r in rows_of(target)])
                self.assertEqual(home.spooled(), [])


# ---------------------------------------------------------------- reading


class Reading(unittest.TestCase):
    def setUp(self):
        self.home = Home(self)
        # Where an unprivileged user may read.
        os.chmod(self.home.folder, 0o755)

    def sqlite_file(self, name, records=(), upto=schema.SCHEMA_VERSION):
        path = os.path.join(self.home.folder, name)
        with store.open_store(path, upto=upto) as st:
            if records:
                st.insert(list(records))
        return path

    def test_reading_changes_nothing(self):
        # Another program's SQLite file, a database of an older schema, one
        # with no records yet: read as they are, or refused, never changed.
        other = os.path.join(self.home.folder, "other.db")
        connection = sqlite3.connect(other)
        connection.execute("CREATE TABLE notes (text TEXT)")
        connection.execute("INSERT INTO notes VALUES ('mine')")
        connection.commit()
        connection.close()
        made = made_records()[:3]
        older = self.sqlite_file("older.sqlite", upto=1)
        columns = VERSION_1_COLUMNS
        older_pg = CLUSTER.database("older_read")
        for target in (older, older_pg):
            with store.open_store(target, upto=1) as st:
                for rec in made:
                    st._execute(st.sql("INSERT INTO records (%s) VALUES (%s)" % (
                        ", ".join(columns), ", ".join(["%s"] * len(columns)))),
                        [st._to_db(n, rec[n]) for n in columns])
                st._commit()
        with sqlite3.connect(older) as connection:
            connection.execute("PRAGMA journal_mode=DELETE")
        connection.close()
        empty_pg = CLUSTER.database("empty_read")
        newer = self.sqlite_file("newer.sqlite", made)
        with sqlite3.connect(newer) as connection:
            connection.execute("UPDATE tkw_schema SET version = 99")
        connection.close()
        missing = os.path.join(self.home.folder, "missing.sqlite")
        # What a URI would read otherwise: a query, a fragment, an escape.
        odd = self.sqlite_file("odd ?mode=rwc#%41 name.sqlite", made)

        def state(target):
            """What a reading may not change: the tables and version, or the
            file and any beside it."""
            if store.is_url(target):
                import psycopg
                with psycopg.connect(target) as connection:
                    tables = [row[0] for row in connection.execute(
                        "SELECT table_name FROM information_schema.tables WHERE "
                        "table_schema = 'public' ORDER BY 1")]
                    return tables, (connection.execute("SELECT version FROM tkw_schema")
                                    .fetchall() if "tkw_schema" in tables else None)
            if not os.path.exists(target):
                return None
            with open(target, "rb") as f:
                found = [f.read()]
            # A file in WAL mode has its -wal and -shm beside it for any
            # reader; beside one in another mode, nothing may appear.
            if found[0][18:20] != b"\x02\x02":
                found.append(sorted(n for n in os.listdir(self.home.folder)
                                    if n.startswith(os.path.basename(target))))
            return found

        # target, the exit code, what it says (a pattern), the records it lists
        cases = [
            (other, 1, "other.db: not tkw's records", None),
            (missing, 1, "missing.sqlite: no records there", None),
            (newer, 1, "schema version 99, newer", None),
            (empty_pg, 1, "no records there", None),
            (older, 0, "", made),
            (older_pg, 0, "", made),
            (odd, 0, "", made),
        ]
        for target, code, said, listed in cases:
            for question in (["list", "--json"], ["summary"], ["export"], ["show", "0000"]):
                with self.subTest(target=target, question=question[0]):
                    before = state(target)
                    result = self.home.records("--records", target, *question, check=False)
                    self.assertEqual(state(target), before)
                    self.assertNotIn("Traceback", result.stderr)
                    if listed is None:
                        self.assertEqual(result.returncode, code)
                        self.assertRegex(result.stderr, "^tkw-records: .*%s" % said)
                        self.assertEqual(len(result.stderr.splitlines()), 1)
                    elif question[0] == "list":
                        self.assertEqual(result.returncode, 0, result.stderr)
                        self.assertEqual([r["id"] for r in json.loads(result.stdout)],
                                         [r["id"] for r in listed])
                        self.assertEqual({r["label"] for r in json.loads(result.stdout)},
                                         {r["label"] for r in listed} if target == odd
                                         else {None})
        self.assertFalse(os.path.exists(missing))

    def test_reading_a_read_only_folder(self):
        # The records in a folder no one may write: read all the same, as a
        # user whose modes count.
        made = made_records()[:5]
        folder = os.path.join(self.home.folder, "ro")
        os.mkdir(folder)
        path = os.path.join(folder, "line.sqlite")
        with store.open_store(path) as st:
            st.insert(made)
        questions = (["list", "--json"], ["summary", "--json"], ["export", "--format=json"],
                     ["show", made[2]["id"], "--json"])
        # The answers as a writable copy gives them (reading it leaves its
        # WAL's files beside it).
        copy = os.path.join(self.home.folder, "copy.sqlite")
        shutil.copy(path, copy)
        expected = [ask("--records", copy, *question)[1].replace(copy, path)
                    for question in questions]
        self.assertEqual(sorted(os.listdir(folder)), ["line.sqlite"])
        os.chmod(path, 0o644)
        os.chmod(folder, 0o555)
        self.addCleanup(os.chmod, folder, 0o755)
        for question, answer in zip(questions, expected):
            with self.subTest(question=question[0]):
                result = subprocess.run([RECORDS, "--records", path] + question,
                                        capture_output=True, text=True, env=self.home.env(),
                                        preexec_fn=unprivileged(), timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, answer)
        self.assertEqual(len(json.loads(expected[0])), len(made))

    def test_reading_while_a_writer_holds_its_lock(self):
        # A writer's transaction (a fleet's delivery, a migration) takes no
        # reader's time: list answers while it lasts, in either journal mode.
        made = made_records()[:4]
        for mode in ("WAL", "DELETE"):
            with self.subTest(journal=mode):
                path = self.sqlite_file("held-%s.sqlite" % mode, made)
                with sqlite3.connect(path) as connection:
                    connection.execute("PRAGMA journal_mode=%s" % mode)
                connection.close()
                writer_connection = sqlite3.connect(path, isolation_level=None)
                self.addCleanup(writer_connection.close)
                writer_connection.execute("BEGIN IMMEDIATE")
                writer_connection.execute("DELETE FROM records")
                code, listed, errors = ask("--records", path, "list", "--json")
                self.assertEqual((code, errors), (0, ""))
                self.assertEqual(sorted(r["id"] for r in json.loads(listed)),
                                 sorted(r["id"] for r in made))
                writer_connection.execute("ROLLBACK")


# --------------------------------------------------------------- fleets


# Stands in for tkw where the fleet runs it: the release tkw on the fast
# clock with the simulated modem on its port in place of the device, the
# fault its device's name begins with ("good" for none). A name
# "hold-FAULT.N" waits for the file NAME.go first; "slow" keeps the real
# clock, a download that takes a minute.
STAND_IN = r"""
import os, sys, time
real = os.environ["TKW_REAL_BINARY"]
args = [a for a in sys.argv[1:] if not a.startswith("--port=")]
port = next((a[7:] for a in sys.argv[1:] if a.startswith("--port=")), None)
extra = ["--fast"]
if port is not None:
    kind = os.path.basename(port).split(".")[0]
    if kind.startswith("hold-"):
        kind = kind[5:]
        while not os.path.exists(port + ".go"):
            time.sleep(0.02)
    if kind == "slow":
        extra = []
    elif kind != "good":
        extra.append("--modem-fault=" + kind)
os.execv(real, [real] + extra + args)
"""

CONFIG = "ATZ\nATI\nHELLO\n"


class Fleets(unittest.TestCase):
    def setUp(self):
        self.home = Home(self)
        self.work = self.home.folder
        self.tkw = os.path.join(self.work, "tkw")
        with open(self.tkw, "w") as f:
            f.write("#!%s\n%s" % (sys.executable, STAND_IN))
        os.chmod(self.tkw, 0o755)
        self.config = os.path.join(self.work, "orv.cfg")
        with open(self.config, "w") as f:
            f.write(CONFIG)
        self.runs = 0

    def devices(self, *names):
        paths = []
        for name in names:
            path = os.path.join(self.work, name)
            open(path, "w").close()
            paths.append(path)
        return paths

    def release(self, device):
        open(device + ".go", "w").close()

    def fleet(self, devices, *options):
        """A fleet started: (process, its output folder, its log file)."""
        self.runs += 1
        out = os.path.join(self.work, "out%d" % self.runs)
        log = open(os.path.join(self.work, "fleet%d.log" % self.runs), "w+")
        self.addCleanup(log.close)
        proc = subprocess.Popen([FLEET, "--tkw", self.tkw, "--out", out, "--config",
                                 self.config] + list(options) + devices + ["--", "/q"],
                                stdout=log, stderr=subprocess.STDOUT, env=self.home.env(),
                                stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc, out, log

    def finished(self, run, exit_code=1):
        proc, out, log = run
        self.assertEqual(proc.wait(timeout=300), exit_code)
        log.seek(0)
        said = log.read()
        self.assertNotIn("Traceback", said)
        with open(os.path.join(out, "summary.json"), encoding="utf-8") as f:
            return json.load(f), said

    def check_records(self, found, summary, out, station):
        """Each record is what the summary's row and the device's events say."""
        rows = {d["path"]: d for d in summary["devices"]}
        self.assertEqual(sorted(r["device"] for r in found), sorted(rows))
        self.assertEqual(len({r["id"] for r in found}), len(found))
        version = subprocess.run([TKW, "--version"], capture_output=True, text=True).stdout
        for rec in found:
            row = rows[rec["device"]]
            with self.subTest(device=rec["device"]):
                self.assertEqual(
                    (rec["station"], rec["result"], rec["status"], rec["exit_code"],
                     rec["message"], rec["config_outcome"] or "", rec["folder"]),
                    (station, row["result"], row["status"], row["exit"], row["message"],
                     row["config"], os.path.join(out, row["folder"])))
                # The summary gives tenths, the record milliseconds.
                self.assertAlmostEqual(rec["seconds"], row["seconds"], delta=0.05 + 0.0005)
                self.assertEqual(version.split()[1], rec["tkw_version"])
                ended = store.parse_time(rec["ended_at"]) - store.parse_time(rec["started_at"])
                self.assertAlmostEqual(ended.total_seconds(), rec["seconds"], places=2)
                events = record.read_events(rec["folder"])
                if not events:
                    # Refused before tkw ran: what the fleet knew.
                    self.assertEqual((rec["switches"], rec["bytes_sent"]), (None, None))
                    continue
                start, end = events[0], events[-1]
                self.assertEqual((json.loads(rec["switches"]), rec["rate"], rec["clock"]),
                                 (start["switches"], start["rate"], start["clock"]))
                self.assertEqual(end["event"], "end")
                looking = [e for e in events if e.get("phase") == "looking"
                           and e.get("edge") == "end" and "ident" in e]
                self.assertEqual(rec["modem_ident"], " ".join(
                    "%02X" % b for b in looking[-1]["ident"]) if looking else None)
                images = [e for e in events if e.get("phase") == "image" and
                          e.get("edge") == "end"]
                self.assertEqual((rec["bytes_sent"], rec["xoff_pauses"]),
                                 (sum(e["sent"] for e in images),
                                  sum(e["xoff"] for e in images) if images else None))
                config = [e for e in events if e.get("phase") == "config" and
                          e.get("edge") == "end"]
                self.assertEqual(json.loads(rec["config"] or "null"),
                                 config[0]["replies"] if config else None)

    def test_a_fleet_with_faults_on_each_back_end(self):
        labels = os.path.join(self.work, "labels")
        for backend in ("sqlite", "postgresql"):
            with self.subTest(backend=backend):
                target = (os.path.join(self.work, "line.sqlite") if backend == "sqlite"
                          else CLUSTER.database("faults"))
                devices = self.devices("good.1", "good.2", "bad-crc.3", "platform.4",
                                       "config-silent.5") + ["/no/such/device"]
                with open(labels, "w") as f:
                    f.write("# scanned\n%s=SN-0002\n" % devices[1])
                run = self.fleet(devices, "--records=" + target, "--station=line-1",
                                 "--label", "%s=SN-0001" % devices[0], "--labels", labels)
                summary, said = self.finished(run)
                found = rows_of(target)
                self.check_records(found, summary, run[1], "line-1")
                by_device = {r["device"]: r for r in found}
                self.assertEqual([by_device[d]["label"] for d in devices],
                                 ["SN-0001", "SN-0002", None, None, None, None])
                # What the faults leave: the platform the modem named, its
                # answers or their absence.
                self.assertEqual(by_device[devices[3]]["modem_ident"].split()[1], "07")
                self.assertEqual(by_device[devices[3]]["status"],
                                 catalogue.FAULTS["platform"]["status"])
                good = by_device[devices[0]]
                self.assertEqual([c["command"] for c in json.loads(good["config"])],
                                 ["ATZ", "ATI", "HELLO"])
                self.assertEqual(json.loads(good["config"])[2]["reply"], ["ERROR"])
                self.assertEqual([c["reply"] for c in json.loads(
                    by_device[devices[4]]["config"])], [[], [], []])
                # The ATI answer, searched for: the modems that gave it.
                ati = json.loads(good["config"])[1]["reply"][0]
                listed = json.loads(self.home.records("--records", target, "list", "--json",
                                                      "--reply", ati).stdout)
                self.assertEqual(sorted(r["device"] for r in listed), devices[:2])
                self.assertEqual(self.home.spooled() + self.home.spooled(spool.PENDING), [])
                self.assertIn("records in ", said)

    def test_two_stations_into_one_database_at_once(self):
        target = CLUSTER.database("stations")
        runs = [self.fleet(self.devices("good.a1", "good.a2", "bad-crc.a3"), "--records",
                           target, "--station", "line-a"),
                self.fleet(self.devices("good.b1", "platform.b2", "good.b3"), "--records",
                           target, "--station", "line-b")]
        results = [self.finished(run) for run in runs]
        found = rows_of(target)
        for (summary, _), run, station in zip(results, runs, ("line-a", "line-b")):
            self.check_records([r for r in found if r["station"] == station], summary, run[1],
                               station)
        groups = json.loads(self.home.records("--records", target, "summary", "--json").stdout)
        self.assertEqual([(g["station"], g["count"], g["good"], g["failures"]) for g in groups],
                         [("line-a", 3, 2, {"25": 1}), ("line-b", 3, 2, {"16": 1})])

    def test_a_database_that_goes_away_mid_fleet(self):
        # The server stops after two records and starts again before the
        # last download ends: every record is delivered, once.
        target = CLUSTER.database("away")
        devices = self.devices("good.1", "bad-crc.2", "hold-good.3", "hold-silent.4")
        run = self.fleet(devices, "--records", target)

        def delivered():
            with store.open_store(target) as st:
                return st.count()

        self.assertTrue(wait_for(lambda: delivered() == 2, 120))
        CLUSTER.stop()
        try:
            self.release(devices[2])
            self.assertTrue(wait_for(lambda: len(self.home.spooled()) == 1, 120),
                            "the record was not spooled")
        finally:
            CLUSTER.start()
        self.release(devices[3])
        summary, said = self.finished(run)
        self.assertNotIn("tkw-records sync", said)
        self.check_records(rows_of(target), summary, run[1], os.uname().nodename)
        self.assertEqual(self.home.spooled(), [])

        # Away until the fleet has ended: the records wait in the spool and
        # the fleet says so; sync delivers them once, however often it runs.
        CLUSTER.stop()
        try:
            run = self.fleet(self.devices("good.5", "bad-crc.6"), "--records", target)
            summary, said = self.finished(run)
        finally:
            CLUSTER.start()
        self.assertIn("tkw-fleet: 2 records wait in %s" % self.home.spool, said)
        self.assertIn("tkw-records sync delivers them", said)
        waiting = self.home.spooled()
        self.assertEqual(len(waiting), 2)
        # As if a sync had died between the insert and the file's removal.
        kept = os.path.join(self.work, "kept")
        shutil.copy(os.path.join(self.home.spool, waiting[0]), kept)
        self.assertEqual(self.home.records("sync").stdout, "2 records delivered; 0 waiting\n")
        shutil.copy(kept, os.path.join(self.home.spool, waiting[0]))
        self.assertEqual(self.home.records("sync").stdout,
                         "1 record delivered (1 already in the database); 0 waiting\n")
        found = rows_of(target)
        self.assertEqual(len(found), 6)
        self.check_records([r for r in found if r["folder"].startswith(run[1] + os.sep)],
                           summary, run[1], os.uname().nodename)

    def test_a_fleet_killed_with_sigkill(self):
        # One download done, one that ends while the fleet is stopped (it
        # never sees it end), one cut short as the fleet dies: the next run
        # records all three, and nothing twice.
        target = os.path.join(self.work, "line.sqlite")
        devices = self.devices("good.1", "hold-good.2", "slow.3")
        proc, out, _ = self.fleet(devices, "--records", target)
        folders = {d: os.path.join(out, folder_name(d, FolderNames())) for d in devices}

        def events(device):
            return record.read_events(folders[device])

        def ended(device):
            return any(e["event"] == "end" for e in events(device))

        self.assertTrue(wait_for(lambda: ended(devices[0]) and any(
            e.get("phase") == "image" for e in events(devices[2])), 120))
        proc.send_signal(signal.SIGSTOP)
        self.release(devices[1])
        self.assertTrue(wait_for(lambda: ended(devices[1]), 120))
        proc.kill()
        proc.wait()
        # Its tkw ends in order with it, and says so in its folder.
        self.assertTrue(wait_for(lambda: ended(devices[2]), 60))
        self.assertEqual(events(devices[2])[-1]["signal"], signal.SIGTERM)

        summary, _ = self.finished(self.fleet(self.devices("good.4"), "--records", target), 0)
        found = {r["device"]: r for r in rows_of(target)}
        self.assertEqual(sorted(found), sorted(devices + [summary["devices"][0]["path"]]))
        self.assertEqual([(found[d]["result"], found[d]["status"]) for d in devices],
                         [("ok", SUCCESS), ("ok", SUCCESS),
                          ("stopped", events(devices[2])[-1]["status"])])
        self.assertEqual(found[devices[2]]["message"], "tkw ended by signal %d" % signal.SIGTERM)
        self.assertEqual(found[devices[1]]["bytes_sent"],
                         sum(e["sent"] for e in events(devices[1])
                             if e.get("phase") == "image" and e.get("edge") == "end"))
        self.assertEqual(self.home.spooled() + self.home.spooled(spool.PENDING), [])

    def locked(self, target):
        """Locks `target`'s records against every writer, as another program
        can (SQLite: BEGIN EXCLUSIVE; PostgreSQL: a lock on the table) until
        the test ends or the lock is released; the release."""
        with store.open_store(target):
            pass  # made before it is locked
        if store.is_url(target):
            import psycopg
            connection = psycopg.connect(target)
            connection.execute("LOCK TABLE records IN ACCESS EXCLUSIVE MODE")
        else:
            import sqlite3
            connection = sqlite3.connect(target, isolation_level=None)
            connection.execute("BEGIN EXCLUSIVE")
        self.addCleanup(connection.close)
        return connection.close

    def said_yet(self, log, text):
        with open(log.name) as f:
            return text in f.read()

    def test_a_locked_database_holds_no_fleet(self):
        # Locked by another program for longer than the fleet runs: the
        # fleet ends after its downloads, at once on a signal or after its
        # last delivery's bound without one, and its record waits in the
        # spool until the lock is gone.
        cases = 0
        for backend, signum in (("sqlite", signal.SIGINT), ("sqlite", None),
                                ("postgresql", signal.SIGTERM), ("postgresql", None)):
            cases += 1
            with self.subTest(backend=backend, signal=signum):
                target = (os.path.join(self.work, "locked%d.sqlite" % cases)
                          if backend == "sqlite" else CLUSTER.database("locked%d" % cases))
                release = self.locked(target)
                device = self.devices("good.%d" % cases)
                proc, _, log = run = self.fleet(device, "--records", target)
                self.assertTrue(wait_for(lambda: self.said_yet(log, "records in "), 300))
                if signum is not None:
                    proc.send_signal(signum)
                # Ended while the database is still locked, sooner than
                # SQLite's own wait for a lock would end the delivery.
                proc.wait(timeout=store.BUSY_SECONDS)
                summary, said = self.finished(run, 0)
                self.assertEqual(summary["good"], 1)
                self.assertIn("tkw-fleet: 1 record waits in %s" % self.home.spool, said)
                self.assertEqual(len(self.home.spooled()), 1)
                release()
                self.home.records("sync")
                self.assertEqual([r["device"] for r in rows_of(target)], device)
                self.assertEqual(self.home.spooled(), [])

    def full_disk(self, size):
        """A filesystem of `size` bytes of its own, mounted for the test."""
        mount = tempfile.mkdtemp(prefix="tkw-full-", dir=self.work)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tkw-full", mount],
                       check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", mount], check=True)
        return mount

    @staticmethod
    def fill(folder, leave=0):
        """Fills `folder`'s filesystem but for about `leave` bytes."""
        filler = os.path.join(folder, "filler")
        with open(filler, "ab") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        try:
            os.truncate(filler, max(0, os.path.getsize(filler) - leave))
        except OSError:
            pass

    def test_a_full_output_disk(self):
        # Good downloads are recorded as good however full the output disk:
        # full before they begin (the fleet keeps their events), or filled
        # while they run (their events have room set aside). The summary is
        # whole, or not there and said; what could not be written is said
        # once.
        target = os.path.join(self.work, "line.sqlite")
        for when in ("before", "during"):
            with self.subTest(full=when):
                disk = self.full_disk(4 * 1024 * 1024)
                if when == "before":
                    self.fill(disk, 48 * 1024)
                    devices = self.devices(*("good.%s%d" % (when, n) for n in range(4)))
                else:
                    devices = self.devices(*("hold-good.%s%d" % (when, n) for n in range(4)))
                out = os.path.join(disk, "out")
                self.runs += 1
                log = open(os.path.join(self.work, "fleet%d.log" % self.runs), "w+")
                self.addCleanup(log.close)
                proc = subprocess.Popen([FLEET, "--tkw", self.tkw, "--out", out, "--config",
                                         self.config, "--records", target] + devices +
                                        ["--", "/q"], stdout=log, stderr=subprocess.STDOUT,
                                        env=self.home.env(), stdin=subprocess.DEVNULL)
                self.addCleanup(lambda: proc.poll() is None and proc.kill())
                if when == "during":
                    # Each tkw has its folder, its events' room set aside
                    # before stderr.txt is made, then the disk fills.
                    folders = [os.path.join(out, folder_name(d, FolderNames()))
                               for d in devices]
                    self.assertTrue(wait_for(lambda: all(
                        os.path.exists(os.path.join(f, "stderr.txt")) for f in folders), 120))
                    self.fill(disk)
                    for device in devices:
                        self.release(device)
                code = proc.wait(timeout=300)
                log.seek(0)
                said = log.read()
                self.assertNotIn("Traceback", said)
                found = {r["device"]: r for r in rows_of(target)}
                for device in devices:
                    self.assertEqual((found[device]["result"], found[device]["status"],
                                      found[device]["message"]),
                                     ("ok", SUCCESS, catalogue.MESSAGES[SUCCESS]), said)
                    self.assertGreater(found[device]["bytes_sent"], 0)
                self.assertLessEqual(said.count("tkw-fleet: not written whole"), 1, said)
                try:
                    with open(os.path.join(out, "summary.json"), encoding="utf-8") as f:
                        summary = json.load(f)
                except FileNotFoundError:
                    self.assertIn("tkw-fleet: the summary cannot be written", said)
                    self.assertEqual(code, 1)
                else:
                    self.assertEqual((summary["good"], summary["exit"], code), (4, 0, 0), said)
                if when == "during":
                    # The room set aside held each stream whole, in its folder.
                    for folder in folders:
                        self.assertEqual(record.read_events(folder)[-1]["event"], "end")
                    self.assertEqual(code, 0, said)
                else:
                    self.assertIn("tkw-fleet: not written whole", said)

    def test_a_tkw_killed_from_outside_reads_alike_everywhere(self):
        # The fleet's table, summary.json, the fleet's record and
        # tkw-records add of the same events all say one result for a tkw
        # that a signal the fleet did not send ended (tkw_events.result_of).
        device, = self.devices("slow.dev")
        fleet_target = os.path.join(self.work, "fleet.sqlite")
        run = self.fleet([device], "--plain", "--records", fleet_target)
        out = run[1]
        events_file = os.path.join(out, folder_name(device, FolderNames()), "events.jsonl")

        def image_begun():
            try:
                with open(events_file, "rb") as f:
                    return b'"phase":"image"' in f.read()
            except OSError:
                return False

        self.assertTrue(wait_for(image_begun, 120), "the download never reached its image")
        with open(events_file, "rb") as f:
            start = json.loads(f.readline())
        os.kill(start["pid"], signal.SIGTERM)
        summary, said = self.finished(run)
        row, = summary["devices"]
        table_line = [line for line in said.splitlines()
                      if line.startswith(device + " ") and ": status " in line]
        added_target = os.path.join(self.work, "added.sqlite")
        self.home.records("--records", added_target, "add", "--events", events_file,
                          "--station", "bench", "--tkw", TKW)
        fleet_record, = rows_of(fleet_target)
        added_record, = rows_of(added_target)
        self.assertEqual(
            (table_line[-1].split()[1].rstrip(":"), row["result"], fleet_record["result"],
             added_record["result"]),
            ("stopped",) * 4)
        self.assertEqual((summary["stopped"], summary["failed"]), (1, 0))
        self.assertEqual(fleet_record["message"], added_record["message"])
        self.assertEqual(added_record["message"], "tkw ended by signal %d" % signal.SIGTERM)

    def test_one_tkw_run_recorded(self):
        # tkw alone, then its events given to tkw-records add.
        target = os.path.join(self.work, "line.sqlite")
        folder = os.path.join(self.work, "single")
        os.mkdir(folder)
        shutil.copy(self.config, folder)
        events_file = os.path.join(folder, "events.jsonl")
        result = subprocess.run([TKW, "--fast", "--events=" + events_file, "/q"], cwd=folder,
                                env=self.home.env(), capture_output=True, timeout=300)
        self.assertEqual(result.returncode, 0)
        added = self.home.records("--records", target, "add", "--events", events_file,
                                  "--station", "bench", "--label", "SN-9", "--tkw", TKW)
        found = rows_of(target)
        self.assertEqual([r["id"] for r in found], [added.stdout.strip()])
        rec = found[0]
        events = record.read_events(folder)
        self.assertEqual((rec["station"], rec["label"], rec["device"], rec["result"],
                          rec["status"], rec["message"], rec["config_outcome"]),
                         ("bench", "SN-9", "modem", "ok", SUCCESS,
                          catalogue.MESSAGES[SUCCESS], "ERROR to 1 of 3 (HELLO)"))
        self.assertEqual((rec["ended_at"], rec["seconds"]),
                         (store.utc_text(store.parse_time(events[-1]["utc"])),
                          round(events[-1]["wall_s"], 3)))
        self.assertEqual(self.home.spooled(), [])
        # Without --tkw and with no tkw on the path: the version of the tkw
        # beside tkw-records, as installed.
        version = subprocess.run([TKW, "--version"], capture_output=True, text=True).stdout
        bare = os.path.join(self.work, "bare.sqlite")
        result = subprocess.run([RECORDS, "--records", bare, "add", "--events", events_file],
                                capture_output=True, text=True, timeout=120,
                                env=self.home.env(PATH="/usr/bin:/bin"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([r["tkw_version"] for r in rows_of(bare)], [version.split()[1]])


if __name__ == "__main__":
    unittest.main()
