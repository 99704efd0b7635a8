#!/usr/bin/env python3
"""tkw-station.

Slots: the slots file, checked whole, and --list-ports from a folder of links.
Life: a slot's states, the station's starts, stops and retries, the slots
file read again, with a fake in place of the supervisor.
Interface: the HTTP interface on loopback with that fake: every call, the
refusals, the stream of changes and what a reconnecting client is given.
Downloads: the build tree's tkw-station (TKW_STATION_PROGRAM) running real
tkw processes on the fast clock, recorded in SQLite: eight slots with
labels, a fault, a retry, and SIGTERM in the middle of eight downloads.
"""

import asyncio
import collections
import http.client
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

STATION = os.environ.get("TKW_STATION_PROGRAM", "")
TKW = os.environ.get("TKW_BINARY", "")
if not STATION:
    sys.exit("set TKW_STATION_PROGRAM (ctest does)")
# The package as the build tree has it, beside the program.
sys.path.insert(0, os.path.dirname(os.path.realpath(STATION)))
from tkw_station import slots, station as station_module, web  # noqa: E402
from tkw_station.slot import Refused  # noqa: E402
from tkw_station.station import Station  # noqa: E402
from tkw_station.supervisor import Change  # noqa: E402

TOKEN = "t0ken-for-the-tests-only-0123456789"


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


# ---------------------------------------------------------------- slots


class Slots(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tkw-station-")
        self.addCleanup(shutil.rmtree, self.dir)

    def write(self, text):
        path = os.path.join(self.dir, "slots")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_good_file(self):
        plugged = os.path.join(self.dir, "ttyUSB0")
        open(plugged, "w").close()
        path = self.write(
            "# slot port options\n"
            "\n"
            "1  %s\n"
            "2  /dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0  "
            "switches=\"/q /b=11\"\n"
            "fixture-3 rfc2217://10.0.0.7:4001 config=line.cfg start=auto  # a network port\n"
            "4  /dev/serial/by-id/usb-FTDI_FT232R_A10K3-if00-port0\n" % plugged)
        got = slots.read(path)
        self.assertEqual([(s.name, s.port, s.switches) for s in got], [
            ("1", plugged, None),
            ("2", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0", ["/q", "/b=11"]),
            ("fixture-3", "rfc2217://10.0.0.7:4001", None),
            ("4", "/dev/serial/by-id/usb-FTDI_FT232R_A10K3-if00-port0", None)])
        self.assertEqual(got[2].config, os.path.join(self.dir, "line.cfg"))
        self.assertEqual([s.auto for s in got], [False, False, True, False])
        # Missing ports are slots shown as missing, never a refusal; a
        # network port is taken as there.
        self.assertEqual([slots.present(s.port) for s in got], [True, False, True, False])

    def test_every_fault_with_its_line(self):
        plugged = os.path.join(self.dir, "ttyUSB0")
        open(plugged, "w").close()
        link = os.path.join(self.dir, "by-path-link")
        os.symlink(plugged, link)
        path = self.write(
            "1 /dev/ttyUSB9\n"
            "1 /dev/ttyUSB8\n"                       # 2: slot twice
            "2 /dev/ttyUSB9\n"                       # 3: port twice
            "3 %s\n"
            "4 %s\n"                                 # 5: the same device by another name
            "5 /dev/ttyUSB7 speed=fast\n"            # 6: unknown key
            "6\n"                                    # 7: no port
            "7 ttyUSB6\n"                            # 8: not a path
            "8 rfc2217://host\n"                     # 9: no port number
            "9 rfc2217://host:70000\n"               # 10: port out of range
            "<b> /dev/ttyUSB5\n"                     # 11: no slot name
            "10 /dev/ttyUSB4 switches=\"/q\n"        # 12: an open quote
            "11 /dev/ttyUSB3 start=soon\n"          # 13: no such start
            % (plugged, link))
        with self.assertRaises(slots.SlotsError) as caught:
            slots.read(path)
        lines = [f.split(": ", 1)[0] for f in caught.exception.faults]
        self.assertEqual(lines, ["%s:%d" % (path, n) for n in (2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13)],
                         caught.exception.faults)
        faults = "\n".join(caught.exception.faults)
        for words in ("slot 1 is named twice (first on line 1)",
                      "port /dev/ttyUSB9 is named twice (first on line 1)",
                      "unknown key 'speed'", "slot 6 has no port", "absolute path",
                      "rfc2217://host is not rfc2217://HOST:PORT", "no slot name",
                      "No closing quotation", "start=soon: give start=auto or start=manual"):
            self.assertIn(words, faults)

    def test_no_slots_and_not_utf8(self):
        for data, fault in ((b"# nothing\n", ":no slots"), (b"1 /dev/tty\xff\n", ":1: not UTF-8"),
                            (b"1 /dev/ttyUSB0\n2 /dev/tty\x00x\n", ":2: a NUL byte")):
            with self.subTest(fault=fault):
                path = os.path.join(self.dir, "slots")
                with open(path, "wb") as f:
                    f.write(data)
                with self.assertRaises(slots.SlotsError) as caught:
                    slots.read(path)
                self.assertEqual(caught.exception.faults, [path + fault.replace(":no", ": no")])

    def test_only_a_regular_file_is_read(self):
        # A FIFO's open would wait for a writer, a device reads for ever.
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        for path in (fifo, self.dir, "/dev/zero"):
            with self.subTest(path=path):
                with self.assertRaises(OSError):
                    slots.read(path)

    def test_list_ports_ready_to_paste(self):
        by_path = os.path.join(self.dir, "by-path")
        by_id = os.path.join(self.dir, "by-id")
        os.mkdir(by_path)
        os.mkdir(by_id)
        for n in (0, 1):
            tty = os.path.join(self.dir, "ttyUSB%d" % n)
            open(tty, "w").close()
            os.symlink(tty, os.path.join(by_path, "pci-0000:00:14.0-usb-0:1.%d:1.0-port0" % n))
        os.symlink(os.path.join(self.dir, "ttyUSB1"),
                   os.path.join(by_id, "usb-FTDI_FT232R_A10K4-if00-port0"))
        lines = slots.listed_ports(by_path, by_id)
        self.assertEqual(len(lines), 2)
        self.assertTrue(lines[1].endswith("# %s" % os.path.join(
            by_id, "usb-FTDI_FT232R_A10K4-if00-port0")))
        # Pasted, they are a slots file as they are.
        got = slots.parse("\n".join(lines) + "\n")
        self.assertEqual([s.name for s in got], ["1", "2"])
        self.assertTrue(all(s.port.startswith(by_path) for s in got))


# ----------------------------------------------------------------- life


class FakeDriver:
    """The supervisor's thread as the station sees it: what it was asked."""

    def __init__(self):
        self.asked = []

    def start(self, slot, port, switches, config, record):
        self.asked.append(("start", slot, port, record))

    def stop(self, slot):
        self.asked.append(("stop", slot))


def spec(name, port=None):
    return slots.SlotSpec(name, port or "/dev/fake-%s" % name)


def ended(name, result="ok", status=20, message="Modem reports successful download!"):
    return [Change(name, "end", {"result": result, "status": status, "message": message,
                                 "seconds": 1.0, "run": "run-%s" % name})]


def make_station(names=("1", "2", "3"), missing=(), **options):
    driver = FakeDriver()
    lines = []
    st = Station("line-1", [spec(n) for n in names], driver,
                 present=lambda port: not any(port.endswith("-" + m) for m in missing),
                 log=lines.append, **options)
    return st, driver, lines


class Life(unittest.TestCase):
    def test_life_and_verdict_that_stays(self):
        st, driver, lines = make_station()
        self.assertEqual(st.slot("1").state, "idle")
        st.start("1", "SN-1")
        self.assertEqual(st.slot("1").state, "flashing")
        with self.assertRaises(Refused) as busy:
            st.start("1", "SN-2")
        self.assertEqual((busy.exception.code, busy.exception.reason), (409, "slot 1 is busy"))
        st.changes([Change("1", "progress", {"phase": "code image", "stage": "code",
                                             "sent": 1000, "total": 4000, "rate": 500.0})])
        progress = st.slot("1").view()["progress"]
        self.assertEqual((progress["sent"], progress["seconds_left"]), (1000, 6.0))
        st.changes(ended("1", "failed", 25, "ERROR(25) Modem reports bad CRC"))
        view = st.slot("1").view()
        self.assertEqual((view["state"], view["verdict"]["status"], view["verdict"]["label"]),
                         ("failed", 25, "SN-1"))
        # The verdict stays whatever else happens, until its slot starts again.
        st.start("2")
        st.changes(ended("2"))
        st.look_for_ports()
        self.assertEqual(st.slot("1").state, "failed")
        st.start("1", "SN-1")
        self.assertIsNone(st.slot("1").verdict)
        # One journal line per start and per verdict: slot, label, status.
        self.assertEqual(lines[:3], [
            "tkw-station: slot 1 started, label SN-1", "tkw-station: slot 1 failed, status "
            "25, label SN-1: ERROR(25) Modem reports bad CRC",
            "tkw-station: slot 2 started, label none"])
        self.assertEqual(lines[3], "tkw-station: slot 2 ok, status 20, label none")

    def test_refusals(self):
        st, driver, _ = make_station(missing=("3",), require_label=True)
        cases = [("no such slot", lambda: st.start("9", "SN"), 404),
                 ("missing port", lambda: st.start("3", "SN"), 409),
                 ("no label", lambda: st.start("1"), 400),
                 ("blank label", lambda: st.start("1", "  "), 400),
                 ("label not text", lambda: st.start("1", 42), 400),
                 ("label too long", lambda: st.start("1", "x" * 257), 400),
                 ("stop what does not run", lambda: st.stop("1"), 409),
                 ("retry what has not failed", lambda: st.retry("1"), 409)]
        for what, call, code in cases:
            with self.subTest(what):
                with self.assertRaises(Refused) as caught:
                    call()
                self.assertEqual(caught.exception.code, code)
        self.assertEqual(driver.asked, [])
        self.assertEqual(st.slot("3").state, "missing")

    def test_retry_one_and_all(self):
        st, driver, _ = make_station(names=("1", "2", "3", "4"))
        for n in "1234":
            st.start(n, "SN-" + n)
        st.changes(ended("1", "failed", 15, "ERROR(15) Handshake failed"))
        st.changes(ended("2", "failed", 25, "ERROR(25) Modem reports bad CRC"))
        st.changes(ended("3"))
        st.changes(ended("4", "stopped", 13, "stopped"))
        driver.asked.clear()
        st.retry("1")
        self.assertEqual(driver.asked, [("start", "1", "/dev/fake-1",
                                         {"slot": "1", "label": "SN-1", "repeat_of": None})])
        self.assertEqual(st.slot("2").state, "failed")
        st.changes(ended("1", "failed", 15, "ERROR(15) Handshake failed"))
        driver.asked.clear()
        started = st.retry()
        # Only the failed ones, each with its label; ok and stopped stay.
        self.assertEqual([s.name for s in started], ["1", "2"])
        self.assertEqual([a[3]["label"] for a in driver.asked], ["SN-1", "SN-2"])
        self.assertEqual((st.slot("3").state, st.slot("4").state), ("ok", "stopped"))

    def test_label_flashed_before_is_started_but_warned(self):
        earlier = {"SN-OLD": "5ff311d6-0000-4000-8000-000000000000"}
        st, driver, lines = make_station(earlier_ok=earlier.get)
        st.start("1", "SN-OLD")
        self.assertIn("flashed ok with this firmware before (record 5ff311d6",
                      st.slot("1").view()["warning"])
        self.assertEqual(driver.asked[0][3]["repeat_of"], earlier["SN-OLD"])
        self.assertIn("warning", lines[0])
        # Flashed ok here, its record perhaps still in the spool: warned too.
        st.start("2", "SN-NEW")
        st.changes(ended("2"))
        st.start("3", "SN-NEW")
        self.assertEqual(driver.asked[-1][3]["repeat_of"], "run-2")
        self.assertEqual(st.slot("2").verdict["warning"], None)

    def test_reload_touches_nothing_that_runs(self):
        st, driver, _ = make_station(names=("1", "2", "3"))
        st.start("1", "SN-1")
        st.start("2", "SN-2")
        st.reload([spec("2", "/dev/other"), spec("3"), spec("4")])
        # 1 runs on, gone from the file: it finishes, then goes.
        self.assertEqual([s for s in st.slots], ["2", "3", "4", "1"])
        self.assertEqual(st.view()["slots"][0]["port"], "/dev/other")
        with self.assertRaises(Refused):
            st.slot("1")
        self.assertEqual([a[0] for a in driver.asked], ["start", "start"])
        st.changes(ended("1"))
        self.assertNotIn("1", st.slots)
        # 2 runs on its old port; its next start takes the new one.
        st.changes(ended("2"))
        st.start("2")
        self.assertEqual(driver.asked[-1][2], "/dev/other")

    def test_auto_slot_starts_as_its_port_appears(self):
        plugged = set()
        driver = FakeDriver()
        auto = spec("1")
        auto.auto = True
        st = Station("line-1", [auto, spec("2")], driver,
                     present=lambda port: port in plugged, log=lambda line: None)
        st.look_for_ports()
        self.assertEqual(driver.asked, [])
        plugged.update({"/dev/fake-1", "/dev/fake-2"})
        st.look_for_ports()
        # The manual slot waits for its start; the automatic one has started.
        self.assertEqual([a[:2] for a in driver.asked], [("start", "1")])
        st.changes(ended("1"))
        st.look_for_ports()
        self.assertEqual(len(driver.asked), 1)
        # Only once it has gone and come back: the next unit.
        plugged.discard("/dev/fake-1")
        st.look_for_ports()
        plugged.add("/dev/fake-1")
        st.look_for_ports()
        self.assertEqual([a[:2] for a in driver.asked], [("start", "1")] * 2)

    def test_supervisor_failure_ends_the_station(self):
        st, _, lines = make_station()
        ends = []
        st.on_failure = lambda: ends.append(True)
        st.changes([Change(None, "failure", {"reason": "OSError: no processes"})])
        self.assertEqual((st.failed, ends), (True, [True]))
        self.assertEqual(lines, ["tkw-station: the supervisor failed: OSError: no processes"])

    def test_missed_changes(self):
        st, _, _ = make_station()
        first = st.last_id()
        st.start("1")
        st.start("2")
        after_one = st.history[0][1]
        self.assertEqual([i[1] for i in st.missed_since(first)], [i[1] for i in st.history])
        self.assertEqual([i[1] for i in st.missed_since(after_one)], [st.history[1][1]])
        self.assertEqual(st.missed_since(st.last_id()), [])
        for stale in ("", "otherepoch.1", st.epoch + ".99", st.epoch + ".x"):
            with self.subTest(stale=stale):
                self.assertIsNone(st.missed_since(stale))
        # Beyond the kept history: the whole state again.
        with mock.patch.object(station_module, "HISTORY", 2):
            small, _, _ = make_station()
        small.history = type(small.history)(maxlen=2)
        old = small.last_id()
        for n in "123":
            small.start(n)
        self.assertIsNone(small.missed_since(old))


# ------------------------------------------------------------ interface


class Served:
    """The interface on a loopback port of its own, in a thread of its own."""

    def __init__(self, st, summary=None):
        self.station = st
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.ready.wait(30)

    def _run(self):
        asyncio.set_event_loop(self.loop)
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        self.port = sock.getsockname()[1]
        self.interface = web.Interface(self.station, TOKEN,
                                       web.host_names("127.0.0.1", self.port, ["station-1"]),
                                       lambda: {"summary": [{"day": "2026-01-01",
                                                             "count": 3}]})
        from aiohttp import web as aioweb
        self.runner = aioweb.AppRunner(self.interface.app(), access_log=None,
                                       handle_signals=False)
        self.loop.run_until_complete(self.runner.setup())
        site = aioweb.SockSite(self.runner, sock)
        self.loop.run_until_complete(site.start())
        self.ready.set()
        self.loop.run_forever()

    def call(self, fn, *args):
        """`fn` on the station's loop, as the supervisor's changes are."""
        done = threading.Event()
        out = []

        def run():
            try:
                out.append(fn(*args))
            finally:
                done.set()
        self.loop.call_soon_threadsafe(run)
        done.wait(30)
        return out[0] if out else None

    def close(self):
        async def down():
            for follower in list(self.station.followers):
                follower.close()
            self.station.closing = True
            await self.runner.cleanup()
        asyncio.run_coroutine_threadsafe(down(), self.loop).result(30)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(30)
        self.loop.close()

    def request(self, method, path, body=None, token=TOKEN, host=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        h = {"Host": host or "127.0.0.1:%d" % self.port}
        if token:
            h["Authorization"] = "Bearer " + token
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        conn.request(method, path, body=body, headers=h)
        response = conn.getresponse()
        data = response.read()
        conn.close()
        return response.status, response.getheader("Content-Type", ""), data


class Interface(unittest.TestCase):
    def setUp(self):
        self.st, self.driver, _ = make_station(names=("1", "2", "3"), missing=("3",))
        self.served = Served(self.st)
        self.addCleanup(self.served.close)

    def json(self, *args, **kwargs):
        status, kind, data = self.served.request(*args, **kwargs)
        self.assertEqual(kind.split(";")[0], "application/json", data)
        return status, json.loads(data)

    def test_calls(self):
        status, body = self.json("GET", "/api/slots", token=None)
        self.assertEqual((status, body["station"], [s["state"] for s in body["slots"]]),
                         (200, "line-1", ["idle", "idle", "missing"]))
        status, body = self.json("POST", "/api/slots/1/start", {"label": "SN-1"})
        self.assertEqual((status, body["state"], body["label"]), (202, "flashing", "SN-1"))
        # An empty body is a start without a label.
        status, body = self.json("POST", "/api/slots/2/start")
        self.assertEqual((status, body["label"]), (202, None))
        status, body = self.json("POST", "/api/slots/2/stop")
        self.assertEqual((status, body["stopping"]), (202, True))
        self.served.call(self.st.changes, ended("1", "failed", 15, "ERROR(15) Handshake failed"))
        self.served.call(self.st.changes, ended("2", "stopped", 13, "stopped"))
        status, body = self.json("GET", "/api/slots/1", token=None)
        self.assertEqual((body["state"], body["verdict"]["status"]), ("failed", 15))
        status, body = self.json("POST", "/api/slots/1/retry")
        self.assertEqual((status, body["state"], body["label"]), (202, "flashing", "SN-1"))
        self.served.call(self.st.changes, ended("1", "failed", 15, "ERROR(15) Handshake failed"))
        status, body = self.json("POST", "/api/retry")
        self.assertEqual((status, body), (202, {"started": ["1"]}))
        status, body = self.json("GET", "/api/summary", token=None)
        self.assertEqual((status, body["summary"][0]["count"]), (200, 3))
        self.assertEqual([a[0] for a in self.driver.asked],
                         ["start", "start", "stop", "start", "start"])
        # The root is the station's page (tests/page/ has it in a browser).
        status, kind, data = self.served.request("GET", "/", token=None)
        self.assertEqual((status, kind.split(";")[0]), (200, "text/html"))

    def test_refusals(self):
        self.served.call(self.st.start, "2", "SN-2")
        beyond = dict(token=None)
        cases = [
            # what, method, path, body, options, status, words of the reason
            ("no token for a change", "POST", "/api/slots/1/start", None, dict(token=None),
             401, "token"),
            ("a wrong token", "POST", "/api/slots/1/start", None, dict(token="wrong" * 8),
             401, "token"),
            ("a wrong Host", "GET", "/api/slots", None, dict(host="evil.example:80"), 421,
             "Host"),
            ("a wrong Host's port", "GET", "/api/slots", None,
             dict(host="127.0.0.1:1"), 421, "Host"),
            ("a 1 MB body", "POST", "/api/slots/1/start", b"x" * (1 << 20), {}, 413, "larger"),
            ("an unknown slot", "POST", "/api/slots/9/start", None, {}, 404, "no slot 9"),
            ("an unknown slot read", "GET", "/api/slots/9", None, beyond, 404, "no slot 9"),
            ("a busy slot", "POST", "/api/slots/2/start", None, {}, 409, "busy"),
            ("a missing port", "POST", "/api/slots/3/start", None, {}, 409, "missing"),
            ("a change through GET", "GET", "/api/slots/1/start", None, {}, 405, "POST"),
            ("a retry through GET", "GET", "/api/retry", None, {}, 405, "POST"),
            ("a body that is no JSON", "POST", "/api/slots/1/start", b"label=x", {}, 400,
             "not JSON"),
            ("a body that is no object", "POST", "/api/slots/1/start", [1], {}, 400,
             "object"),
            ("an unknown field", "POST", "/api/slots/1/start", {"port": "/dev/sda"}, {}, 400,
             "unknown field"),
            ("a label that is no text", "POST", "/api/slots/1/start", {"label": 7}, {}, 400,
             "text"),
        ]
        for what, method, path, body, options, code, words in cases:
            with self.subTest(what):
                status, answer = self.json(method, path, body, **options)
                self.assertEqual(status, code, answer)
                self.assertIn(words, answer["error"])
        self.assertEqual(self.st.slot("1").state, "idle")

    def test_host_names(self):
        allowed = web.host_names("0.0.0.0", 8642, ["station-1.line"], own="Line-7")
        self.assertEqual(allowed, {"localhost:8642", "127.0.0.1:8642", "[::1]:8642",
                                   "line-7:8642", "station-1.line:8642"})
        self.assertIn("192.0.2.2:80", web.host_names("192.0.2.2", 80, own=""))
        self.assertIn("192.0.2.2", web.host_names("192.0.2.2", 80, own=""))

    def test_beyond_loopback_needs_the_token(self):
        # A request from another machine, as the guard sees it.
        from aiohttp.test_utils import make_mocked_request
        interface = self.served.interface
        seen = []

        async def handler(request):
            seen.append(request.path)
            return web.answer({})

        async def ask(token):
            headers = {"Host": "station-1:%d" % self.served.port}
            if token:
                headers["Authorization"] = "Bearer " + token
            transport = mock.Mock()
            transport.get_extra_info.side_effect = lambda name, default=None: (
                ("192.0.2.7", 40000) if name == "peername" else default)
            request = make_mocked_request("GET", "/api/slots", headers=headers,
                                          transport=transport)
            return await interface.guard(request, handler)

        loop = asyncio.new_event_loop()
        try:
            self.assertEqual(loop.run_until_complete(ask(None)).status, 401)
            self.assertEqual(loop.run_until_complete(ask("wrong-" * 6)).status, 401)
            self.assertEqual(seen, [])
            self.assertEqual(loop.run_until_complete(ask(TOKEN)).status, 200)
            self.assertEqual(seen, ["/api/slots"])
        finally:
            loop.close()

    def test_label_with_markup_is_text(self):
        label = "<script>alert(1)</script>&\u202e"
        status, kind, data = self.served.request("POST", "/api/slots/1/start", {"label": label})
        self.assertEqual(status, 202)
        # Never markup in what leaves: no < > & at all, yet the same text.
        for raw in (b"<", b">", b"&"):
            self.assertNotIn(raw, data)
        self.assertEqual(json.loads(data)["label"], label)
        status, kind, data = self.served.request("GET", "/api/slots/1")
        self.assertNotIn(b"<script", data)
        self.assertEqual(json.loads(data)["label"], label)

    def follow(self, last_event_id=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.served.port, timeout=60)
        headers = {"Host": "localhost:%d" % self.served.port}
        if last_event_id:
            headers["Last-Event-ID"] = last_event_id
        conn.request("GET", "/api/events", headers=headers)
        response = conn.getresponse()
        self.assertEqual(response.getheader("Content-Type").split(";")[0], "text/event-stream")
        return conn, response

    @staticmethod
    def stream_lines(response, count=None, until=None):
        """The stream's next `count` lines, or those before the chunk line
        `until`, without the chunks' own lines (theirs end in CR LF)."""
        out = []
        while count is None or len(out) < count:
            line = response.fp.readline()
            if not line or line == until:
                break
            if not line.endswith(b"\r\n"):
                out.append(line)
        return out

    @staticmethod
    def frames(response, count):
        """The next `count` events: (id, event, data)."""
        out = []
        fields = {}
        while len(out) < count:
            line = response.fp.readline().decode().rstrip("\n")
            if not line:
                if "event" in fields:
                    out.append((fields.get("id"), fields["event"], json.loads(fields["data"])))
                fields = {}
            elif not line.startswith(":"):
                name, _, value = line.partition(": ")
                fields[name] = value
        return out

    def test_reconnect_gets_every_change_missed(self):
        conn, response = self.follow()
        [(state_id, kind, state)] = self.frames(response, 1)
        self.assertEqual((kind, len(state["slots"])), ("state", 3))
        self.served.call(self.st.start, "1", "SN-1")
        [(seen_id, kind, data)] = self.frames(response, 1)
        self.assertEqual((kind, data["slot"], data["state"]), ("slot", "1", "flashing"))
        conn.close()
        # While nobody follows: a start, progress, a verdict.
        self.served.call(self.st.start, "2", "SN-2")
        self.served.call(self.st.changes, [Change("1", "progress", {
            "phase": "code image", "stage": "code", "sent": 10, "total": 100, "rate": 5.0})])
        self.served.call(self.st.changes, ended("1", "failed", 25, "ERROR(25) bad CRC"))
        conn, response = self.follow(seen_id)
        missed = self.frames(response, 3)
        self.assertEqual([(d["slot"], d["state"]) for _, _, d in missed],
                         [("2", "flashing"), ("1", "flashing"), ("1", "failed")])
        ids = [seen_id] + [i for i, _, _ in missed]
        self.assertEqual([int(i.split(".")[1]) for i in ids],
                         list(range(int(seen_id.split(".")[1]), int(seen_id.split(".")[1]) + 4)))
        # And then what comes live, once.
        self.served.call(self.st.changes, ended("2"))
        [(_, _, data)] = self.frames(response, 1)
        self.assertEqual((data["slot"], data["state"]), ("2", "ok"))
        conn.close()
        # An id of another run of the station: the whole state again.
        conn, response = self.follow("0badc0de.3")
        [(state_id, kind, state)] = self.frames(response, 1)
        self.assertEqual(kind, "state")
        self.assertEqual(state_id, self.st.last_id())
        conn.close()

    def test_a_follower_left_too_far_behind_is_let_go_and_catches_up(self):
        conn, response = self.follow()
        [(state_id, _, _)] = self.frames(response, 1)

        def burst():
            # More changes at once than the station keeps: they cannot all
            # be sent from what it keeps.
            self.st.history = collections.deque(self.st.history, maxlen=4)
            self.st.start("1", "SN-1")
            for sent in range(1, 9):
                self.st.changes([Change("1", "progress", {
                    "phase": "code image", "stage": "code", "sent": sent, "total": 100,
                    "rate": 5.0})])
        self.served.call(burst)
        # Let go: its stream ends (the last, empty chunk), neither left
        # hanging nor sent a part.
        conn.sock.settimeout(30)
        self.assertEqual(self.stream_lines(response, until=b"0\r\n"), [])
        conn.close()
        self.assertTrue(wait_for(lambda: not self.st.followers, 30))
        # Reconnecting, it is given the whole state as it is now, then what
        # comes next.
        conn, response = self.follow(state_id)
        [(state_id, kind, state)] = self.frames(response, 1)
        self.assertEqual((kind, state_id), ("state", self.st.last_id()))
        self.assertEqual(state["slots"][0]["progress"]["sent"], 8)
        self.served.call(self.st.changes, ended("1"))
        [(_, kind, data)] = self.frames(response, 1)
        self.assertEqual((kind, data["state"]), ("slot", "ok"))
        conn.close()

    def test_a_client_that_reads_nothing_is_let_go_the_others_served(self):
        conn, response = self.follow()
        self.frames(response, 1)
        stuck = socket.socket()
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.connect(("127.0.0.1", self.served.port))
        stuck.sendall(b"GET /api/events HTTP/1.1\r\nHost: localhost:%d\r\n\r\n"
                      % self.served.port)
        self.addCleanup(stuck.close)
        self.assertTrue(wait_for(lambda: len(self.st.followers) == 2, 30))
        self.served.call(self.st.start, "1", "SN-" + "9" * 200)
        self.frames(response, 1)
        # Changes one at a time, each sent at once: the stuck one's
        # connection fills up until the station lets it go, while the
        # other is sent every change.
        with mock.patch.object(station_module, "FOLLOWER_BUFFER", 64 * 1024):
            for sent in range(1, 20001):
                self.served.call(self.st.changes, [Change("1", "progress", {
                    "phase": "code image", "stage": "code", "sent": sent, "total": 10 ** 6,
                    "rate": 5.0})])
                [(_, _, data)] = self.frames(response, 1)
                self.assertEqual(data["progress"]["sent"], sent)
                if len(self.st.followers) == 1:
                    break
        self.assertEqual(len(self.st.followers), 1)
        conn.close()

    def test_a_client_that_leaves_takes_no_other_follower_with_it(self):
        streams = [self.follow() for _ in range(3)]
        for _, response in streams:
            self.frames(response, 1)
        self.assertTrue(wait_for(lambda: len(self.st.followers) == 3, 30))
        # One leaves while all three wait; the station hears of it when it
        # next writes to it, and the two others go on getting every change.
        streams[0][0].close()
        self.served.call(self.st.start, "1")
        for sent in range(1, 11):
            for _, response in streams[1:]:
                [(_, kind, data)] = self.frames(response, 1)
                self.assertEqual((kind, data["slot"]), ("slot", "1"))
            if len(self.st.followers) == 2:
                break
            self.served.call(self.st.changes, [Change("1", "progress", {
                "phase": "code image", "stage": "code", "sent": sent, "total": 100,
                "rate": 5.0})])
        self.assertEqual(len(self.st.followers), 2)
        for conn, _ in streams[1:]:
            conn.close()

    def test_a_quiet_stream_is_kept_alive(self):
        conn, response = self.follow()
        self.frames(response, 1)
        conn.sock.settimeout(30)
        now = time.monotonic()
        # Not yet due: the next thing on the stream is the next change.
        self.served.call(self.st.keep_alive, now)
        self.served.call(self.st.start, "2")
        [(_, kind, data)] = self.frames(response, 1)
        self.assertEqual((kind, data["slot"]), ("slot", "2"))
        # Silent for the whole while: a comment, which a client skips.
        self.served.call(self.st.keep_alive, now + 2 * station_module.KEEPALIVE_SECONDS)
        self.assertEqual(self.stream_lines(response, count=1), [b": keep-alive\n"])
        conn.close()


# ------------------------------------------------------------ downloads


# Stands in for tkw where the station runs it: the release tkw on the fast
# clock with the simulated modem on its port in place of the device, with
# the fault a file beside the device names (PORT.fault), none without it.
STAND_IN = r"""
import os, sys
real = os.environ["TKW_REAL_BINARY"]
args = [a for a in sys.argv[1:] if not a.startswith("--port=")]
port = next((a[7:] for a in sys.argv[1:] if a.startswith("--port=")), None)
extra = ["--fast"]
if port is not None and os.path.exists(port + ".fault"):
    with open(port + ".fault") as f:
        extra.append("--modem-fault=" + f.read().strip())
os.execv(real, [real] + extra + args)
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Running:
    """The build tree's tkw-station, started by the test on a loopback port."""

    def __init__(self, test, work, slots_text, *options, tkw=None, switches=()):
        self.test = test
        self.work = work
        self.port = free_port()
        self.slots = os.path.join(work, "slots")
        with open(self.slots, "w") as f:
            f.write(slots_text)
        self.records = os.path.join(work, "records.sqlite")
        self.token_file = next((o.split("=", 1)[1] for o in options
                                if o.startswith("--token-file=")),
                               os.path.join(work, "config", "tkw", "station-token"))
        self.log_path = os.path.join(work, "station-%d.log" % self.port)
        self.log = open(self.log_path, "w")
        env = {k: v for k, v in os.environ.items() if not k.startswith("TKW_")}
        env.update(HOME=work, XDG_DATA_HOME=os.path.join(work, "data"),
                   XDG_CONFIG_HOME=os.path.join(work, "config"), TKW_REAL_BINARY=TKW)
        command = [STATION, "--slots=" + self.slots, "--records=" + self.records,
                   "--station=line-7", "--listen=127.0.0.1:%d" % self.port,
                   "--out=" + os.path.join(work, "out"), "--tkw=" + (tkw or TKW)]
        command += list(options)
        if switches:
            command += ["--"] + list(switches)
        self.proc = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT,
                                     env=env, stdin=subprocess.DEVNULL)
        test.addCleanup(self.kill)
        if not wait_for(lambda: "listening on" in self.text() or self.proc.poll() is not None,
                        120):
            raise AssertionError("tkw-station did not start: " + self.text())
        if self.proc.poll() is not None:
            raise AssertionError("tkw-station ended: " + self.text())
        with open(self.token_file) as f:
            self.token = f.read().strip()

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()

    def call(self, method, path, body=None, token=True):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        headers = {"Host": "127.0.0.1:%d" % self.port}
        if token:
            headers["Authorization"] = "Bearer " + self.token
        data = None if body is None else json.dumps(body).encode()
        conn.request(method, path, body=data, headers=headers)
        response = conn.getresponse()
        answer = json.loads(response.read())
        conn.close()
        return response.status, answer

    def slots_now(self):
        return {s["slot"]: s for s in self.call("GET", "/api/slots")[1]["slots"]}

    def settled(self, seconds=300):
        """Waits until no slot flashes; the slots then."""
        self.test.assertTrue(wait_for(lambda: not any(
            s["state"] == "flashing" for s in self.slots_now().values()), seconds), self.text())
        return self.slots_now()

    def terminate(self):
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=120)
        return code


def records_of(path):
    with sqlite3.connect(path) as db:
        db.row_factory = sqlite3.Row
        return [dict(r) for r in db.execute(
            "SELECT * FROM records ORDER BY started_at, id")]


class Downloads(unittest.TestCase):
    def setUp(self):
        if not TKW:
            self.fail("set TKW_BINARY (ctest does)")
        self.work = tempfile.mkdtemp(prefix="tkw-station-")
        self.addCleanup(shutil.rmtree, self.work, True)
        catalogue_path = os.environ.get("TKW_CATALOGUE", "")
        sys.path.insert(0, os.path.dirname(catalogue_path))
        import tkw_catalogue
        self.catalogue = tkw_catalogue

    def stand_in(self):
        path = os.path.join(self.work, "tkw")
        with open(path, "w") as f:
            f.write("#!%s\n%s" % (sys.executable, STAND_IN))
        os.chmod(path, 0o755)
        return path

    def test_eight_slots_with_labels_a_fault_and_a_retry(self):
        devices = []
        for n in range(1, 9):
            path = os.path.join(self.work, "dev%d" % n)
            open(path, "w").close()
            devices.append(path)
        with open(devices[2] + ".fault", "w") as f:
            f.write("bad-crc")
        text = "".join("%d %s\n" % (n, d) for n, d in enumerate(devices, 1))
        station = Running(self, self.work, text, tkw=self.stand_in())
        labels = {str(n): "SN-%04d" % n for n in range(1, 9)}
        for slot, label in labels.items():
            status, answer = station.call("POST", "/api/slots/%s/start" % slot,
                                          {"label": label})
            self.assertEqual((status, answer["state"]), (202, "flashing"), answer)
        slots_after = station.settled()
        bad_crc = self.catalogue.FAULTS["bad-crc"]["status"]
        self.assertEqual({n: (s["state"], s["verdict"]["status"], s["verdict"]["label"])
                          for n, s in slots_after.items()},
                         {n: ("failed", bad_crc, labels[n]) if n == "3" else
                          ("ok", self.catalogue.STATUS["Success"], labels[n]) for n in labels})
        # The unit reseated: a retry of the failed starts slot 3 alone, with
        # its label, and the other verdicts stay as they were.
        os.remove(devices[2] + ".fault")
        status, answer = station.call("POST", "/api/retry")
        self.assertEqual((status, answer), (202, {"started": ["3"]}))
        again = station.settled()
        self.assertEqual((again["3"]["state"], again["3"]["attempt"], again["3"]["label"]),
                         ("ok", 2, "SN-0003"))
        for n in labels:
            if n != "3":
                self.assertEqual(again[n]["verdict"], slots_after[n]["verdict"])
        # Today's summary, through the records, once the recorder has them.
        def summary():
            return station.call("GET", "/api/summary")[1]["summary"]

        self.assertTrue(wait_for(lambda: summary() and summary()[0]["count"] == 9, 120))
        self.assertEqual((summary()[0]["station"], summary()[0]["good"],
                          summary()[0]["failures"]), ("line-7", 8, {str(bad_crc): 1}))
        # A unit flashed ok before is started, and warned of.
        status, answer = station.call("POST", "/api/slots/1/start", {"label": "SN-0002"})
        self.assertEqual(status, 202)
        self.assertIn("SN-0002 was flashed ok with this firmware before", answer["warning"])
        self.assertEqual(station.settled()["1"]["verdict"]["warning"], answer["warning"])
        self.assertEqual(station.terminate(), 0, station.text())
        journal = station.text()
        for slot, label in labels.items():
            self.assertIn("slot %s started, label %s" % (slot, label), journal)
        self.assertIn("slot 3 failed, status %d, label SN-0003" % bad_crc, journal)
        self.assertIn("slot 3 ok, status 20, label SN-0003", journal)
        self.assertNotIn(station.token, journal)

        records = records_of(station.records)
        self.assertEqual(sorted((r["slot"], r["label"], r["result"]) for r in records),
                         sorted([(n, labels[n], "failed" if n == "3" else "ok") for n in labels] +
                                [("3", "SN-0003", "ok"), ("1", "SN-0002", "ok")]))
        self.assertEqual({r["station"] for r in records}, {"line-7"})
        repeat = [r for r in records if r["slot"] == "1" and r["label"] == "SN-0002"][0]
        first = [r for r in records if r["slot"] == "2"][0]
        self.assertEqual(repeat["repeat_of"], first["id"])
        self.assertIsNone(first["repeat_of"])

        # A station started again finds the earlier flash in the records;
        # with --require-label a start without one is refused.
        station = Running(self, self.work, text, "--require-label", tkw=self.stand_in())
        status, answer = station.call("POST", "/api/slots/5/start", {})
        self.assertEqual((status, answer["error"]), (400, "a label is required (--require-label)"))
        status, answer = station.call("POST", "/api/slots/5/start", {"label": "SN-0004"})
        self.assertIn("(record %s)" % [r for r in records if r["slot"] == "4"][0]["id"],
                      answer["warning"])
        station.settled()
        self.assertEqual(station.terminate(), 0)

    def test_a_station_started_again_keeps_the_earlier_downloads(self):
        device = os.path.join(self.work, "dev1")
        open(device, "w").close()
        tkw = self.stand_in()
        runs = []
        for label in ("SN-A", "SN-B"):
            # The same --out, as its service manager starts it again.
            station = Running(self, self.work, "1 %s\n" % device, tkw=tkw)
            status, _ = station.call("POST", "/api/slots/1/start", {"label": label})
            self.assertEqual(status, 202)
            runs.append(station.settled()["1"]["verdict"]["run"])
            self.assertEqual(station.terminate(), 0)
        records = records_of(os.path.join(self.work, "records.sqlite"))
        self.assertEqual([(r["label"], r["id"]) for r in records],
                         [("SN-A", runs[0]), ("SN-B", runs[1])])
        # Each in a folder of its own run under --out, which still holds
        # that download's whole events: the second run wrote nothing over
        # the first's.
        folders = [r["folder"] for r in records]
        self.assertEqual(len({os.path.dirname(f) for f in folders}), 2, folders)
        for folder in folders:
            self.assertEqual(os.path.dirname(os.path.dirname(folder)),
                             os.path.join(self.work, "out"))
            with open(os.path.join(folder, "events.jsonl")) as f:
                events = [json.loads(line) for line in f]
            self.assertEqual(([e["event"] for e in events if e["event"] == "start"],
                              events[-1]["event"], events[-1]["exit"]), (["start"], "end", 0))

    def test_sigterm_in_the_middle_of_eight_downloads(self):
        modems = []
        for n in range(8):
            log = open(os.path.join(self.work, "modem-%d.log" % n), "w")
            self.addCleanup(log.close)
            proc = subprocess.Popen([os.path.join(os.path.dirname(TKW), "tkw-modem")],
                                    stdout=log, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL)
            self.addCleanup(lambda p=proc: p.poll() is None and (p.kill(), p.wait()))
            modems.append((proc, log.name))

        def pty_of(log):
            with open(log) as f:
                found = [w for w in f.read().split() if w.startswith("/dev/pts/")]
            return found[0] if found else None

        self.assertTrue(wait_for(lambda: all(pty_of(l) for _, l in modems), 60))
        ptys = [pty_of(l) for _, l in modems]
        before = {p: settings(p) for p in ptys}
        text = "".join("%d %s\n" % (n, p) for n, p in enumerate(ptys, 1))
        station = Running(self, self.work, text, switches=("/q", "/b=11"))
        for n in range(1, 9):
            status, _ = station.call("POST", "/api/slots/%d/start" % n, {"label": "U%d" % n})
            self.assertEqual(status, 202)

        def all_in_code_image():
            return all((s["progress"] or {}).get("stage") == "code" and s["progress"]["sent"]
                       for s in station.slots_now().values())

        self.assertTrue(wait_for(all_in_code_image, 300), station.text())
        self.assertEqual(station.terminate(), 0, station.text())
        journal = station.text()
        self.assertIn("stopping 8 downloads", journal)
        records = records_of(station.records)
        self.assertEqual(sorted((r["slot"], r["label"], r["result"]) for r in records),
                         [(str(n), "U%d" % n, "stopped") for n in range(1, 9)])
        for n in range(1, 9):
            self.assertIn("slot %d stopped, status" % n, journal)
        # Every port given back as it was found, and no tkw left on one.
        self.assertEqual({p: settings(p) for p in ptys}, before)
        self.assertEqual(tkw_processes(ptys), [])


UNIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc", "debian",
                    "tkw-station.service")


class Service(unittest.TestCase):
    """The program as a service: its token file, its slots read again, its
    systemd unit."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tkw-station-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def run_station(self, *args):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TKW_")}
        env.update(HOME=self.work, XDG_DATA_HOME=os.path.join(self.work, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.work, "config"))
        return subprocess.run([STATION] + list(args), capture_output=True, text=True,
                              env=env, stdin=subprocess.DEVNULL, timeout=120)

    def test_token_file(self):
        slots_path = os.path.join(self.work, "slots")
        with open(slots_path, "w") as f:
            f.write("1 /dev/ttyUSB0\n")
        token = os.path.join(self.work, "token")
        # Made when missing, for its owner alone, and never said.
        station = Running(self, self.work, "1 /dev/ttyUSB0\n",
                          "--token-file=" + token)
        self.assertEqual(os.stat(token).st_mode & 0o777, 0o600)
        with open(token) as f:
            self.assertGreaterEqual(len(f.read().strip()), 32)
        self.assertEqual(station.terminate(), 0)
        with open(token) as f:
            self.assertNotIn(f.read().strip(), station.text())
        cases = [("others may read it", 0o644, "can be read or written by others"),
                 ("its group may read it", 0o640, "can be read or written by others")]
        for what, mode, words in cases:
            with self.subTest(what):
                os.chmod(token, mode)
                result = self.run_station("--slots=" + slots_path, "--token-file=" + token,
                                          "--listen=127.0.0.1:%d" % free_port())
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(words, result.stderr)
        os.chmod(token, 0o600)
        with open(token, "w") as f:
            f.write("short\n")
        result = self.run_station("--slots=" + slots_path, "--token-file=" + token)
        self.assertEqual(result.returncode, 2)
        self.assertIn("holds no token", result.stderr)
        self.assertNotIn("short", result.stderr.replace(token, ""))
        # A FIFO: said at once, never a wait for a writer.
        fifo = os.path.join(self.work, "token-fifo")
        os.mkfifo(fifo, 0o600)
        result = self.run_station("--slots=" + slots_path, "--token-file=" + fifo)
        self.assertEqual(result.returncode, 2)
        self.assertIn("is no regular file", result.stderr)

    def test_slots_refused_at_start_each_fault_said(self):
        path = os.path.join(self.work, "slots")
        with open(path, "w") as f:
            f.write("1 /dev/ttyUSB0\n1 /dev/ttyUSB1 speed=9\n")
        result = self.run_station("--slots=" + path)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr.splitlines(), [
            "tkw-station: %s:2: unknown key 'speed' (known: switches, config, start)" % path,
            "tkw-station: %s:2: slot 1 is named twice (first on line 1)" % path])

    def test_sighup_reads_the_slots_again(self):
        device = os.path.join(self.work, "dev1")
        open(device, "w").close()
        station = Running(self, self.work, "1 %s\n2 /dev/nothing-here\n" % device)
        self.assertEqual({n: s["state"] for n, s in station.slots_now().items()},
                         {"1": "idle", "2": "missing"})
        with open(station.slots, "w") as f:
            f.write("1 %s\n3 rfc2217://127.0.0.1:4001\n" % device)
        station.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: set(station.slots_now()) == {"1", "3"}, 60),
                        station.text())
        # A file with a fault leaves the slots as they were, and says why.
        with open(station.slots, "w") as f:
            f.write("1\n")
        station.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: "not read again" in station.text(), 60))
        self.assertIn("%s:1: slot 1 has no port" % station.slots, station.text())
        self.assertEqual(set(station.slots_now()), {"1", "3"})
        self.assertEqual(station.terminate(), 0)

    def test_systemd_unit_verifies(self):
        # A root of its own: the system's units, the program where the unit
        # names it, and the unit.
        root = os.path.join(self.work, "root")
        shutil.copytree("/usr/lib/systemd/system", os.path.join(root, "usr/lib/systemd/system"),
                        symlinks=True)
        os.makedirs(os.path.join(root, "usr/bin"))
        os.makedirs(os.path.join(root, "bin"))
        os.makedirs(os.path.join(root, "etc/systemd/system"))
        shutil.copy(STATION, os.path.join(root, "usr/bin/tkw-station"))
        shutil.copy("/bin/kill", os.path.join(root, "bin/kill"))
        unit = os.path.join(root, "etc/systemd/system/tkw-station.service")
        shutil.copy(UNIT, unit)
        result = subprocess.run(["systemd-analyze", "verify", "--man=no", "--root=" + root,
                                 unit], capture_output=True, text=True, timeout=120)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        with open(UNIT) as f:
            text = f.read()
        for line in ("SupplementaryGroups=dialout", "Restart=on-failure", "KillMode=mixed",
                     "ExecReload=/bin/kill -HUP $MAINPID"):
            self.assertIn(line + "\n", text)


def settings(pty):
    return subprocess.run(["stty", "-g", "-F", pty], capture_output=True, text=True,
                          check=True).stdout.strip()


def tkw_processes(ptys):
    """The pids of tkw processes that name one of these ptys."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and os.path.basename(argv[0]) == b"tkw" and \
                any(("--port=" + p).encode() in argv for p in ptys):
            found.append(int(pid))
    return found


if __name__ == "__main__":
    unittest.main()
