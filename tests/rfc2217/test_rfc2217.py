"""tkw on a serial port behind a terminal server: a real ser2net, started
here with a configuration of its own on 127.0.0.1 and a free port, in front
of tkw-modem's pseudo-terminal, which follows the rates ser2net sets on it.

Groups: Downloads (whole downloads on the real clock, one at a time with the
other real-clock tests), Fleet (eight modems through one ser2net with
tkw-fleet, alone on the machine), Refusals (servers that cannot serve, and names that
are no port: over in seconds). Outcomes only; no timing is asserted.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TKW = os.environ["TKW_BINARY"]
MODEM = os.path.join(os.path.dirname(TKW), "tkw-modem")
RECORDS = os.environ.get("TKW_RECORDS_PROGRAM", "")
FLEET = os.environ.get("TKW_FLEET_PROGRAM", "")
FLEET_SIZE = 8
SER2NET = shutil.which("ser2net") or "/usr/sbin/ser2net"
# A small firmware package for the download at 9,600 bit/s: the shipped
# image takes five and a half minutes there, and shows nothing through the
# server that the small one does not (every rate change, the images' 0xFF
# bytes, the verdict).
SMALL_PACKAGE = os.path.join(os.path.dirname(TKW), "test_firmware", "small")
# Generous: only a broken run comes near it.
RUN_LIMIT = 900
START_LIMIT = 60
IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
COM_PORT_OPTION = 44


def clean_env(**extra):
    """The environment without the TKW_ settings of whoever runs the tests."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TKW_")}
    env.update(extra)
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether something listens on 127.0.0.1:port (read from the kernel, so
    that no connection of the test's reaches the server)."""
    wanted = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        return any(line.split()[1] == wanted and line.split()[3] == "0A"
                   for line in f.readlines()[1:])


class Modem:
    """tkw-modem on a new pseudo-terminal; what it prints is collected."""

    def __init__(self, *args):
        self.process = subprocess.Popen([MODEM, *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, env=clean_env(), text=True)
        first = self.process.stdout.readline()
        marker = "simulated modem on "
        if marker not in first:
            raise RuntimeError("tkw-modem said: " + first)
        self.path = first.split(marker, 1)[1].strip()
        self.lines = [first]
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=START_LIMIT)
        self.reader.join(timeout=START_LIMIT)
        self.process.stdout.close()
        return "".join(self.lines)


class Ser2net:
    """ser2net with a connection of its own for each of `devices` (a path or
    a list): `accepter` on 127.0.0.1 and a free port each, in front of it."""

    def __init__(self, folder, devices, accepter="telnet(rfc2217),tcp"):
        devices = [devices] if isinstance(devices, str) else devices
        self.ports = []
        for _ in devices:
            port = free_port()
            while port in self.ports:
                port = free_port()
            self.ports.append(port)
        self.config = os.path.join(folder, "ser2net.yaml")
        with open(self.config, "w") as f:
            f.write("%YAML 1.1\n---\n")
            for n, (port, device) in enumerate(zip(self.ports, devices)):
                f.write("connection: &tkw%d\n"
                        "  accepter: %s,127.0.0.1,%d\n"
                        "  connector: serialdev,%s,9600n81,local\n" % (n, accepter, port, device))
        self.log = open(os.path.join(folder, "ser2net.log"), "w")
        # -n: in the foreground, a child of the test; -u: no UUCP lock files.
        self.process = subprocess.Popen([SER2NET, "-n", "-u", "-c", self.config],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        until = time.monotonic() + START_LIMIT
        while not all(listening(port) for port in self.ports):
            if self.process.poll() is not None or time.monotonic() > until:
                self.stop()
                raise RuntimeError("ser2net did not start: " + self.said())
            time.sleep(0.05)
        self.names = ["rfc2217://127.0.0.1:%d" % port for port in self.ports]
        self.name = self.names[0]

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=START_LIMIT)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=START_LIMIT)
            except subprocess.TimeoutExpired:
                self.kill()
        self.log.close()

    def said(self):
        with open(self.log.name) as f:
            return f.read()


def run_tkw(device, folder, *args):
    """tkw on COM2 = `device`, in `folder` (no orv.cfg: the run ends with the
    download)."""
    return subprocess.run([TKW, *args], cwd=folder, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=RUN_LIMIT,
                          env=clean_env(TKW_COM2=device, TKW_CLOCK="real"))


def read_events(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.endswith("\n")]


def find(events, kind):
    return next((e for e in events if e.get("event") == kind), None)


class Served(unittest.TestCase):
    """A test with a folder, tkw-modem and ser2net in front of it."""

    modem_args = ()

    def serve(self, *modem_args, accepter="telnet(rfc2217),tcp"):
        self.folder = tempfile.mkdtemp(prefix="tkw-rfc2217-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.modem = Modem(*modem_args)
        self.addCleanup(self.modem.stop)
        self.server = Ser2net(self.folder, self.modem.path, accepter)
        self.addCleanup(self.server.stop)
        return self.server.name


class Downloads(Served):

    def test_whole_download_at_9600_and_115200(self):
        for switch, rate, package in (("/b=96", 9600, SMALL_PACKAGE), ("/b=11", 115200, None)):
            with self.subTest(rate=rate):
                try:
                    self.download(switch, rate, package)
                finally:
                    # The next rate has a modem and a server of its own.
                    self.doCleanups()

    def download(self, switch, rate, package):
        name = self.serve()
        events = os.path.join(self.folder, "events.jsonl")
        firmware = ["--firmware=" + package] if package else []
        result = run_tkw(name, self.folder, "--events=" + events, *firmware, "/p", "/q", switch)
        said = self.modem.stop()
        context = result.stdout + result.stderr + said + self.server.said()
        self.assertEqual(result.returncode, 0, context)
        self.assertIn("Modem reports successful download!", result.stdout)
        self.assertEqual(result.stderr, "")
        for stage in ("loader", "code"):
            self.assertIn("%s stage at %d bit/s: status 20" % (stage, rate), said)
        self.assertEqual(said.count("bytes lost to overrun 0,"), 2, said)
        start = find(read_events(events), "start")
        self.assertEqual(start["device"], name)
        if rate == 115200:
            self.check_record(events, name)

    def check_record(self, events, name):
        """The run's record names the network port as its device."""
        records = os.path.join(self.folder, "records.sqlite")
        env = clean_env(XDG_DATA_HOME=os.path.join(self.folder, "data"))
        added = subprocess.run([RECORDS, "--records", records, "add", "--events", events],
                               capture_output=True, text=True, env=env, timeout=RUN_LIMIT)
        self.assertEqual(added.returncode, 0, added.stderr)
        exported = subprocess.run([RECORDS, "--records", records, "export", "--format", "json"],
                                  capture_output=True, text=True, env=env, timeout=RUN_LIMIT)
        self.assertEqual(exported.returncode, 0, exported.stderr)
        rows = json.loads(exported.stdout)
        self.assertEqual([row["device"] for row in rows], [name])
        self.assertEqual(rows[0]["result"], "ok")
        self.assertIsNone(rows[0]["usb_vendor"])

    def test_modem_fault_ends_the_run_with_its_status(self):
        name = self.serve("--fault=bad-crc")
        result = run_tkw(name, self.folder, "/p", "/q", "/b=11")
        said = self.modem.stop()
        self.assertEqual(result.returncode, 25, result.stdout + result.stderr + said)
        self.assertIn("ERROR(25)", result.stdout)
        self.assertIn("code stage at 115200 bit/s: status 25", said)

    def test_server_killed_in_the_image_is_a_device_gone(self):
        name = self.serve()
        events = os.path.join(self.folder, "events.jsonl")
        holder = {}
        run = threading.Thread(target=lambda: holder.update(
            result=run_tkw(name, self.folder, "--events=" + events, "/p", "/q")))
        run.start()
        until = time.monotonic() + RUN_LIMIT
        while time.monotonic() < until and run.is_alive():
            if os.path.exists(events) and any(
                    e.get("event") == "phase" and e.get("phase") == "image"
                    for e in read_events(events)):
                break
            time.sleep(0.01)
        self.server.kill()
        run.join(RUN_LIMIT)
        result = holder["result"]
        said = self.modem.stop()
        self.assertEqual(result.returncode, 13, result.stdout + result.stderr + said)
        # A server killed with bytes of tkw's still unread resets the
        # connection rather than closing it.
        self.assertRegex(result.stderr, r"tkw: TKW_COM2=%s went away during the run \((the "
                         r"server closed the connection|Connection reset by peer)\) "
                         % re.escape(name))
        self.assertIn("in the loader stage's image phase", result.stderr)
        self.assertIn("the program's waits for it were cut short", result.stderr)
        all_events = read_events(events)
        gone = find(all_events, "device-gone")
        end = find(all_events, "end")
        self.assertIsNotNone(gone, all_events)
        self.assertEqual(gone["device"], name)
        self.assertEqual(gone["phase"], "image")
        self.assertEqual(end["status"], 13)
        self.assertLess(end["t"] - gone["t"], 2.0)


class RefusingServer:
    """A Telnet server on 127.0.0.1 that refuses the COM-PORT-OPTION (answers
    DONT) and keeps every byte it was sent."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.name = "rfc2217://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.received = b""
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        connection, _ = self.listener.accept()
        with connection:
            connection.settimeout(START_LIMIT)
            while True:
                try:
                    chunk = connection.recv(4096)
                except OSError:
                    break
                if not chunk:
                    break
                self.received += chunk
                if bytes([IAC, WILL, COM_PORT_OPTION]) in self.received:
                    connection.sendall(bytes([IAC, DONT, COM_PORT_OPTION]))

    def close(self):
        self.thread.join(START_LIMIT)
        self.listener.close()


def commands_only(stream):
    """Whether `stream` is Telnet negotiations and nothing else."""
    for i in range(0, len(stream), 3):
        if stream[i] != IAC or stream[i + 1:i + 2] not in (b"\xfb", b"\xfc", b"\xfd", b"\xfe"):
            return False
    return len(stream) % 3 == 0


class Refusals(Served):

    def check_refused(self, name, folder, reason):
        result = run_tkw(name, folder, "/p", "/q")
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, "tkw: TKW_COM2=%s: %s\n" % (name, reason))

    def test_a_server_that_refuses_the_option_is_one_line_before_anything_is_sent(self):
        server = RefusingServer()
        folder = tempfile.mkdtemp(prefix="tkw-rfc2217-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.check_refused(server.name, folder,
                           "the server refuses the COM-PORT-OPTION (a raw TCP port, or a "
                           "Telnet port without it): tkw must set the port's rate, which "
                           "changes within every handshake")
        server.close()
        self.assertTrue(commands_only(server.received), server.received)

    def test_a_raw_port_never_answers_and_is_one_line(self):
        name = self.serve(accepter="tcp")
        self.check_refused(name, self.folder,
                           "the server did not answer the COM-PORT-OPTION within 5 s")

    def test_no_server_is_one_line(self):
        name = "rfc2217://127.0.0.1:%d" % free_port()
        folder = tempfile.mkdtemp(prefix="tkw-rfc2217-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.check_refused(name, folder, "cannot connect: Connection refused")

    def test_a_name_that_is_no_network_port_is_refused_before_the_run(self):
        cases = [
            ("rfc2217://127.0.0.1", "(no :PORT)"),
            ("rfc2217://:4000", "(no host name before :PORT)"),
            ("rfc2217://127.0.0.1:0", "(PORT is a TCP port, 1 to 65535)"),
            ("rfc2217://127.0.0.1:65536", "(PORT is a TCP port, 1 to 65535)"),
            ("rfc2217://127.0.0.1:40x", "(PORT is a TCP port, 1 to 65535)"),
            ("rfc2217://host:4000/", "(PORT is a TCP port, 1 to 65535)"),
            ("rfc2217://::1:4000", "(an IPv6 address goes in brackets)"),
            ("rfc2217://[::1]4000", "(an IPv6 address in brackets, then :PORT)"),
        ]
        folder = tempfile.mkdtemp(prefix="tkw-rfc2217-")
        self.addCleanup(shutil.rmtree, folder, True)
        for name, why in cases:
            with self.subTest(name=name):
                result = run_tkw(name, folder, "/p", "/q")
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr, "tkw: TKW_COM2=%s is not rfc2217://HOST:PORT %s\n"
                                 % (name, why))


class Fleet(unittest.TestCase):

    def test_eight_modems_through_one_ser2net(self):
        """tkw-fleet over eight ports of one ser2net, each in front of a
        tkw-modem of its own: every one flashed, each row and record named
        by its network port."""
        folder = tempfile.mkdtemp(prefix="tkw-rfc2217-")
        self.addCleanup(shutil.rmtree, folder, True)
        modems = [Modem() for _ in range(FLEET_SIZE)]
        for modem in modems:
            self.addCleanup(modem.stop)
        server = Ser2net(folder, [m.path for m in modems])
        self.addCleanup(server.stop)
        out = os.path.join(folder, "out")
        records = os.path.join(folder, "records.sqlite")
        env = clean_env(XDG_DATA_HOME=os.path.join(folder, "data"))
        with open(os.path.join(folder, "fleet.log"), "w+") as log:
            fleet = subprocess.run([FLEET, "--out", out, "--records", records] + server.names +
                                   ["--", "/q", "/b=11"], stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, env=env, cwd=folder,
                                   timeout=RUN_LIMIT)
            log.seek(0)
            output = log.read()
        said = [m.stop() for m in modems]
        self.assertEqual(fleet.returncode, 0, output + server.said() + "".join(said))
        with open(os.path.join(out, "summary.json"), encoding="utf-8") as f:
            summary = json.load(f)
        self.assertEqual(sorted(d["path"] for d in summary["devices"]), sorted(server.names))
        self.assertEqual({d["result"] for d in summary["devices"]}, {"ok"})
        for text in said:
            self.assertIn("code stage at 115200 bit/s: status 20", text)
        exported = subprocess.run([RECORDS, "--records", records, "export", "--format", "json"],
                                  capture_output=True, text=True, env=env, timeout=RUN_LIMIT)
        self.assertEqual(exported.returncode, 0, exported.stderr)
        self.assertEqual(sorted(r["device"] for r in json.loads(exported.stdout)),
                         sorted(server.names))


if __name__ == "__main__":
    unittest.main()
