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
import importlib.machinery
import importlib.util
import io
import json
import os
import shutil
import signal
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
# The fleet's own module, for where it puts a device's folder.
_loader = importlib.machinery.SourceFileLoader("tkw_fleet", FLEET)
FLEET_MODULE = importlib.util.module_from_spec(importlib.util.spec_from_loader("tkw_fleet",
                                                                               _loader))
_loader.exec_module(FLEET_MODULE)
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
        code = command.main(list(args))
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
                    columns = [n for n in schema.COLUMN_NAMES
                               if n not in ("label", "firmware_package")]
                    old._execute(old.sql("INSERT INTO records (%s) VALUES (%s)" % (
                        ", ".join(columns), ", ".join(["%s"] * len(columns)))),
                        [old._to_db(n, made[1][n]) for n in columns])
                    old._commit()
                with store.open_store(target) as st:
                    self.assertEqual(st.version(), schema.SCHEMA_VERSION)
                    kept = st.select()
                    expected = dict(made[1], label=None, firmware_package=None)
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
        folders = {d: os.path.join(out, FLEET_MODULE.folder_name(d, set())) for d in devices}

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
                    folders = [os.path.join(out, FLEET_MODULE.folder_name(d, set()))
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


if __name__ == "__main__":
    unittest.main()
