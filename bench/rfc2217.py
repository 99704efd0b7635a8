#!/usr/bin/env python3
"""Downloads through a terminal server: ser2net against the local line, and
a link with delay.

    bench/rfc2217.py BUILD_DIR [--rates=9600,19200,38400,57600,115200]
                     [--delays=0,5,20,50] [--delay-rate=115200]

Part one, for each rate: one whole download with tkw on tkw-modem's
pseudo-terminal, and one through ser2net (on 127.0.0.1, in front of another
tkw-modem's pseudo-terminal); wall time of each and their ratio (the goal:
at most 1.03 at 115,200 bit/s).

Part two, for each round trip: ser2net and its tkw-modem in a network
namespace of the bench's own, reached over a veth pair of its own whose two
ends delay every packet by half the round trip (tc netem; where the kernel
has no netem, a relay of the bench's own on the veth link holds each piece
for half the round trip each way, and the output says so); never the
machine's loopback. One download at --delay-rate each: the round trip
measured (the quickest answer to SET-BAUDRATE of five, as tkw measures it),
the outcome, whether tkw warned of the round trip, the modem's XOFFs, its
receive buffer's peak and the bytes lost to overrun in the code stage.

Needs root for the namespace; where the machine refuses one, part two says so
and is left out.
"""

import argparse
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

SER2NET = shutil.which("ser2net") or "/usr/sbin/ser2net"
RATES = {9600: "96", 19200: "19", 38400: "38", 57600: "57", 115200: "11"}
IAC, SB, SE, WILL, DO = 255, 250, 240, 251, 253
COM_PORT_OPTION = 44
STAGE = re.compile(r"code stage at (\d+) bit/s: status (\d+), .*?(\d+) XOFFs; receive buffer "
                   r"peak (\d+), bytes lost to overrun (\d+)")


def start_modem(build, log, namespace=None):
    out = open(log, "w")
    command = [os.path.join(build, "tkw-modem")]
    proc = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with open(log) as f:
            found = re.search(r"simulated modem on (/dev/pts/\d+)", f.read())
        if found:
            return proc, found.group(1)
        time.sleep(0.05)
    raise RuntimeError("tkw-modem gave no pseudo-terminal")


def start_ser2net(work, device, host, port, namespace=None):
    config = os.path.join(work, "ser2net-%d.yaml" % port)
    with open(config, "w") as f:
        f.write("%%YAML 1.1\n---\nconnection: &tkw\n"
                "  accepter: telnet(rfc2217),tcp,%s,%d\n"
                "  connector: serialdev,%s,9600n81,local\n" % (host, port, device))
    command = [SER2NET, "-n", "-u", "-c", config]
    if namespace:
        command = ["ip", "netns", "exec", namespace] + command
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            # ser2net opens the device for this connection and closes it
            # again; tkw-modem keeps its side open, so it sees nothing.
            socket.create_connection((host, port), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("ser2net did not listen on %s:%d" % (host, port))


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def round_trip(host, port, samples=5):
    """The quickest answer to SET-BAUDRATE, in ms, over a connection of its own."""
    with socket.create_connection((host, port), timeout=10) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(bytes([IAC, WILL, COM_PORT_OPTION]))
        got = b""
        while bytes([IAC, DO, COM_PORT_OPTION]) not in got:
            got += s.recv(4096)
        best = None
        for _ in range(samples):
            got = b""
            sent = time.monotonic()
            s.sendall(bytes([IAC, SB, COM_PORT_OPTION, 1, 0, 0, 0x25, 0x80, IAC, SE]))
            while bytes([IAC, SB, COM_PORT_OPTION, 101]) not in got:
                got += s.recv(4096)
            took = (time.monotonic() - sent) * 1000
            best = took if best is None else min(best, took)
    # Let ser2net close the device before the download opens it again.
    time.sleep(0.2)
    return best


def download(build, device, rate, work):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TKW_")}
    env.update(TKW_COM2=device, TKW_CLOCK="real")
    started = time.monotonic()
    result = subprocess.run([os.path.join(build, "tkw"), "/p", "/q", "/b=" + RATES[rate]],
                            cwd=work, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                            text=True)
    return result, time.monotonic() - started


def code_stage(log):
    """The modem's code stage line: (status, XOFFs, peak, overrun), or None."""
    time.sleep(0.3)
    with open(log) as f:
        found = STAGE.findall(f.read())
    if not found:
        return None
    _, status, xoffs, peak, overrun = found[-1]
    return int(status), int(xoffs), int(peak), int(overrun)


def compare_rates(build, rates, work):
    print("Through ser2net on 127.0.0.1 against the local pseudo-terminal, one download each:")
    print("| rate (bit/s) | local | through ser2net | ratio | ser2net status, overrun |")
    print("|---|---|---|---|---|")
    for rate in rates:
        local_log = os.path.join(work, "local-%d.log" % rate)
        modem, pty = start_modem(build, local_log)
        try:
            local, local_s = download(build, pty, rate, work)
        finally:
            stop(modem)
        net_log = os.path.join(work, "net-%d.log" % rate)
        modem, pty = start_modem(build, net_log)
        port = free_port()
        server = start_ser2net(work, pty, "127.0.0.1", port)
        try:
            net, net_s = download(build, "rfc2217://127.0.0.1:%d" % port, rate, work)
            stage = code_stage(net_log)
        finally:
            stop(server)
            stop(modem)
        outcome = "%d, %s" % (net.returncode, stage[3] if stage else "-")
        if local.returncode != 0:
            outcome += " (local run: %d)" % local.returncode
        print("| {:,} | {:.1f} s | {:.1f} s | {:.3f} | {} |".format(
            rate, local_s, net_s, net_s / local_s, outcome), flush=True)


def run(command):
    return subprocess.run(command, capture_output=True, text=True)


def make_link(name):
    """A namespace and a veth pair of the bench's own: 10.217.0.1 here,
    10.217.0.2 in the namespace. None and the reason when refused."""
    made = run(["ip", "netns", "add", name])
    if made.returncode != 0:
        return made.stderr.strip() or "ip netns add failed"
    steps = [
        ["ip", "link", "add", name + "-a", "type", "veth", "peer", "name", name + "-b"],
        ["ip", "link", "set", name + "-b", "netns", name],
        ["ip", "addr", "add", "10.217.0.1/30", "dev", name + "-a"],
        ["ip", "link", "set", name + "-a", "up"],
        ["ip", "netns", "exec", name, "ip", "addr", "add", "10.217.0.2/30", "dev", name + "-b"],
        ["ip", "netns", "exec", name, "ip", "link", "set", name + "-b", "up"],
        ["ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"],
    ]
    for step in steps:
        done = run(step)
        if done.returncode != 0:
            return "%s: %s" % (" ".join(step), done.stderr.strip())
    return None


def set_delay(name, rtt_ms):
    half = "%.1fms" % (rtt_ms / 2.0)
    for prefix, dev in (([], name + "-a"), (["ip", "netns", "exec", name], name + "-b")):
        run(prefix + ["tc", "qdisc", "del", "dev", dev, "root"])
        if rtt_ms > 0:
            done = run(prefix + ["tc", "qdisc", "add", "dev", dev, "root", "netem", "delay", half])
            if done.returncode != 0:
                return done.stderr.strip()
    return None


class DelayRelay:
    """The delay where the kernel has no netem: a relay on the veth link
    (10.217.0.1, the bench's side) that holds each piece for half the round
    trip in each direction before passing it to ser2net in the namespace."""

    def __init__(self, target_host, target_port, rtt_ms):
        self.half = rtt_ms / 2000.0
        self.target = (target_host, target_port)
        self.listener = socket.socket()
        self.listener.bind(("10.217.0.1", 0))
        self.listener.listen(2)
        self.port = self.listener.getsockname()[1]
        self.threads = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.target)
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._carry, args=(a, b), daemon=True).start()

    def _carry(self, source, sink):
        queue = []
        ready = threading.Condition()

        def send():
            while True:
                with ready:
                    while not queue:
                        ready.wait()
                    due, data = queue.pop(0)
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                if data is None:
                    sink.shutdown(socket.SHUT_WR)
                    return
                try:
                    sink.sendall(data)
                except OSError:
                    return

        threading.Thread(target=send, daemon=True).start()
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            with ready:
                queue.append((time.monotonic() + self.half, data or None))
                ready.notify()
            if not data:
                return

    def close(self):
        self.listener.close()


def remove_link(name):
    run(["ip", "link", "del", name + "-a"])
    run(["ip", "netns", "del", name])


def delayed_link(build, delays, rate, work):
    name = "tkwb%d" % os.getpid()
    refused = make_link(name)
    if refused:
        remove_link(name)
        print("\nNo delayed link: the machine refused a network namespace (%s)." % refused)
        return
    try:
        print("\nThrough ser2net in a namespace of its own over a veth pair with delay "
              "(tc netem), one download at {:,} bit/s each:".format(rate))
        print("| round trip set | measured | status | warned | XOFFs | buffer peak | overrun |")
        print("|---|---|---|---|---|---|---|")
        relayed = False
        for delay in delays:
            problem = set_delay(name, delay)
            if problem and not relayed:
                print("(tc netem refused: %s; the delay is the bench's own relay on the veth "
                      "link instead)" % problem)
                relayed = True
            log = os.path.join(work, "delay-%d.log" % delay)
            modem, pty = start_modem(build, log)
            port = free_port()
            server = start_ser2net(work, pty, "10.217.0.2", port, namespace=name)
            relay = DelayRelay("10.217.0.2", port, delay) if relayed else None
            host, reach = ("10.217.0.1", relay.port) if relay else ("10.217.0.2", port)
            try:
                measured = round_trip(host, reach)
                result, _ = download(build, "rfc2217://%s:%d" % (host, reach), rate, work)
                stage = code_stage(log)
            finally:
                if relay:
                    relay.close()
                stop(server)
                stop(modem)
            warned = "yes" if "round trip" in result.stderr else "no"
            xoffs, peak, overrun = (stage[1], stage[2], stage[3]) if stage else ("-",) * 3
            print("| %d ms | %.1f ms | %d | %s | %s | %s | %s |" % (
                delay, measured, result.returncode, warned, xoffs, peak, overrun), flush=True)
    finally:
        remove_link(name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--rates", default="9600,19200,38400,57600,115200")
    parser.add_argument("--delays", default="0,5,20,50")
    parser.add_argument("--delay-rate", type=int, default=115200)
    args = parser.parse_args()
    # The runs happen in a work folder of their own (no orv.cfg there).
    args.build = os.path.abspath(args.build)
    rates = [int(r) for r in args.rates.split(",") if r]
    delays = [int(d) for d in args.delays.split(",") if d]
    for rate in rates + [args.delay_rate]:
        if rate not in RATES:
            parser.error("%d is not a rate of the downloader's" % rate)
    work = tempfile.mkdtemp(prefix="tkw-bench-rfc2217-")
    # Stopped by Ctrl-C, the link and the servers still go.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        if rates:
            compare_rates(args.build, rates, work)
        if delays:
            delayed_link(args.build, delays, args.delay_rate, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
