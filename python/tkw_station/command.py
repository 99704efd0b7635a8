"""tkw-station's command line, its token and its life as a service.

    tkw-station --slots=FILE [--records=PATH|URL] [--station=NAME]
                [--firmware=PKG] [--config=ORV.CFG] [--listen=ADDR:PORT]
                [--token-file=FILE] [--host-name=NAME] [--require-label]
                [--out=DIR] [-- SWITCHES]
    tkw-station --list-ports

SIGHUP reads the slots file again and touches no download that runs;
SIGTERM (systemctl stop) and Ctrl-C end every download in order (each
recorded `stopped`, its port given back) and then the station.
"""

import argparse
import asyncio
import datetime
import errno
import ipaddress
import os
import secrets
import signal
import socket
import stat
import sys

from aiohttp import web

from . import slots as slots_file
from .station import Station, said, shown, today_utc
from .supervisor import Driver, FleetSupervisor
from .views import Records
from .web import Interface, host_names

DEFAULT_PORT = 8642
USAGE_EXIT = 2
# How often the slots' ports are looked for (a port plugged in or pulled).
PORT_POLL_SECONDS = 1.0
TOKEN_BYTES = 32


class TokenError(Exception):
    pass


def token_from(path):
    """The token in `path`, made (mode 0600) when the file is missing;
    TokenError when group or others may read or write it, or it is no
    regular file. The token itself is never said."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    except FileExistsError:
        fd = None
    except OSError as error:
        raise TokenError("%s: %s" % (path, error.strerror or error))
    if fd is not None:
        try:
            os.fchmod(fd, 0o600)
            os.write(fd, (secrets.token_urlsafe(TOKEN_BYTES) + "\n").encode())
        finally:
            os.close(fd)
        said("tkw-station: a new token is in %s (readable by its owner alone)" % shown(path))
    try:
        # Without waiting for a writer, should it be a FIFO.
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError as error:
        raise TokenError("%s: %s" % (path, error.strerror or error))
    with os.fdopen(fd, "rb") as f:
        st = os.fstat(f.fileno())
        if not stat.S_ISREG(st.st_mode):
            raise TokenError("%s is no regular file" % path)
        if st.st_mode & 0o077:
            raise TokenError("%s can be read or written by others (mode %04o): "
                             "chmod 600 it" % (path, stat.S_IMODE(st.st_mode)))
        text = f.read(4096).decode("utf-8", "replace").strip()
    if len(text) < 16 or any(c.isspace() for c in text):
        raise TokenError("%s holds no token (one line of 16 characters or more)" % path)
    return text


def default_token_file():
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"),
                                                             ".config")
    return os.path.join(base, "tkw", "station-token")


def run_folder(out, now=None):
    """This run's own new folder under `out`, named by when it started: a
    station started again on the same --out (its service manager restarts
    it) never writes into the download folders of an earlier run, which
    that run's records name."""
    os.makedirs(out, exist_ok=True)
    stamp = (now or datetime.datetime.now()).strftime("%Y%m%d-%H%M%S")
    for n in range(1, 100):
        path = os.path.join(out, stamp if n == 1 else "%s-%d" % (stamp, n))
        try:
            os.mkdir(path)
            return path
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no new folder for this run", out)


def listen_address(text):
    """ADDR:PORT, [V6]:PORT, or ADDR alone; (host, port)."""
    host, port = text, str(DEFAULT_PORT)
    if text.startswith("["):
        inside, _, rest = text[1:].partition("]")
        host = inside
        if rest:
            if not rest.startswith(":"):
                raise ValueError(text)
            port = rest[1:]
    elif text.count(":") == 1:
        host, port = text.split(":")
    if not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError(text)
    ipaddress.ip_address(host)  # an address, not a name: it says what is exposed
    return host, int(port)


def parse_arguments(argv):
    switches = []
    if "--" in argv:
        at = argv.index("--")
        argv, switches = argv[:at], argv[at + 1:]
    parser = argparse.ArgumentParser(
        prog="tkw-station",
        description="A flashing station as a service: slots by their connector, a verdict "
                    "per unit, an HTTP interface for the line's automation.",
        epilog="Documentation: man tkw-station; doc/station.md.")
    parser.add_argument("--slots", metavar="FILE", help="the slots file")
    parser.add_argument("--list-ports", action="store_true",
                        help="print the serial ports plugged in, as slots lines, and exit")
    parser.add_argument("--records", metavar="PATH|URL",
                        help="where the records go (default: $TKW_RECORDS, else "
                             "records.sqlite in tkw's data folder)")
    parser.add_argument("--station", metavar="NAME",
                        help="this station's name in the records (default: the host name)")
    parser.add_argument("--firmware", metavar="PKG",
                        default=os.environ.get("TKW_FIRMWARE") or None,
                        help="the firmware package every slot flashes")
    parser.add_argument("--config", metavar="ORV.CFG", help="the orv.cfg every slot gets")
    parser.add_argument("--listen", metavar="ADDR:PORT", default="127.0.0.1:%d" % DEFAULT_PORT,
                        help="where the interface listens (default 127.0.0.1:%d)"
                             % DEFAULT_PORT)
    parser.add_argument("--token-file", metavar="FILE",
                        help="the interface's token, made when missing (default: "
                             "$XDG_CONFIG_HOME/tkw/station-token)")
    parser.add_argument("--host-name", action="append", default=[], metavar="NAME",
                        help="a name clients reach the station by, taken in their Host "
                             "header (repeatable)")
    parser.add_argument("--require-label", action="store_true",
                        help="refuse a start without a label")
    parser.add_argument("--out", metavar="DIR",
                        help="where each run's new dated folder of downloads goes "
                             "(default: tkw's data folder)")
    parser.add_argument("--tkw", help="the tkw program to run")
    args = parser.parse_args(argv)
    args.switches = switches
    if args.list_ports:
        return args
    if not args.slots:
        parser.error("--slots FILE is needed (tkw-station --list-ports gives its lines)")
    try:
        args.host, args.port = listen_address(args.listen)
    except ValueError:
        parser.error("--listen %s is not ADDR:PORT (an address, such as 127.0.0.1:%d)"
                     % (shown(args.listen), DEFAULT_PORT))
    if args.station is None:
        args.station = socket.gethostname()
    elif not args.station.strip():
        parser.error("--station: give a name")
    if args.config is not None:
        if not os.path.isfile(args.config):
            parser.error("--config %s: no such file" % shown(args.config))
        args.config = os.path.abspath(args.config)
    if args.firmware:
        args.firmware = os.path.abspath(args.firmware)
    if args.tkw is None:
        beside = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                              "tkw")
        args.tkw = beside if os.access(beside, os.X_OK) else "tkw"
    elif os.sep in args.tkw:
        args.tkw = os.path.abspath(args.tkw)
    args.token_file = args.token_file or default_token_file()
    return args


def read_slots(path):
    """The slots, or None after saying each fault."""
    try:
        return slots_file.read(path)
    except slots_file.SlotsError as error:
        for fault in error.faults:
            said("tkw-station: %s" % shown(fault))
    except OSError as error:
        said("tkw-station: %s: %s" % (shown(path), error.strerror or error))
    return None


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    if args.list_ports:
        lines = slots_file.listed_ports()
        if not lines:
            said("tkw-station: no serial port in %s" % slots_file.BY_PATH)
            return 1
        print("\n".join(lines))
        return 0
    specs = read_slots(args.slots)
    if specs is None:
        return USAGE_EXIT
    try:
        token_folder = os.path.dirname(os.path.abspath(args.token_file))
        os.makedirs(token_folder, mode=0o700, exist_ok=True)
        token = token_from(args.token_file)
    except (TokenError, OSError) as error:
        said("tkw-station: %s" % shown(str(error)))
        return USAGE_EXIT
    from tkw_fleet.command import firmware_problem
    from tkw_records import store, writer
    args.records = store.chosen_target(args.records)
    try:
        store.check_target(args.records)
    except store.RecordsError as error:
        said("tkw-station: %s" % shown(str(error)))
        return USAGE_EXIT
    if args.firmware:
        problem = firmware_problem(args.tkw, args.firmware)
        if problem:
            said("tkw-station: %s" % problem)
            return USAGE_EXIT
    out = os.path.abspath(args.out or os.path.join(store.data_folder(), "station"))
    try:
        out = run_folder(out)
    except OSError as error:
        said("tkw-station: %s: %s" % (shown(out), error.strerror or error))
        return USAGE_EXIT
    firmware = firmware_identity(args.tkw, args.firmware)
    return asyncio.run(serve(args, specs, token, out, firmware, store, writer))


def firmware_identity(tkw, package):
    """(name, version, crc) of what the station flashes, or None."""
    import subprocess
    command = [tkw] + (["--firmware=" + package] if package else []) + ["--version"]
    try:
        result = subprocess.run(command, capture_output=True, timeout=60,
                                stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return parse_firmware(result.stdout.decode("utf-8", "replace"))


def parse_firmware(text):
    """What `tkw --version` says is flashed: ("NAME VERSION", "0x1A2B" or None
    where it gives no CRC, as for the firmware tkw carries)."""
    carried = None
    for line in text.splitlines():
        key, _, value = line.partition(": ")
        if key == "flashes instead":
            named, _, rest = value.partition(", code CRC ")
            return named.strip(), rest.split(",")[0].strip() or None
        if key == "firmware":
            carried = (value.strip(), None)
    return carried


def earlier_ok_finder(store, target, station_firmware):
    """label -> the id of its earlier good flash with this firmware, or None."""

    def find(label):
        if station_firmware is None:
            return None
        named, crc = station_firmware
        try:
            with store.open_store(target, read_only=True) as st:
                rows = st.select(store.Filters(label=label, status="ok"))
        except Exception:
            # No records yet, or none to be had now: no warning is no harm.
            return None
        for row in reversed(rows):
            flashed = "%s %s" % (row.get("firmware_name") or "", row.get("firmware_version") or "")
            if flashed == named and (crc is None or
                                     (row.get("firmware_crc") or "").upper() == crc.upper()):
                return row["id"]
        return None

    return find


async def serve(args, specs, token, out, firmware, store, writer):
    loop = asyncio.get_running_loop()
    recorder = writer.Recorder(args.records)
    supervisor = FleetSupervisor(args.tkw, args.station, out, recorder, args.firmware,
                                 args.switches, args.config, len(specs))
    station = None

    def deliver(changes):
        loop.call_soon_threadsafe(station.changes, changes)

    driver = Driver(supervisor, deliver)
    station = Station(args.station, specs, driver, args.require_label,
                      earlier_ok_finder(store, args.records, firmware))

    def summary():
        with store.open_store(args.records, read_only=True) as st:
            return {"station": args.station, "day": today_utc().date().isoformat(),
                    "summary": st.summary(store.Filters(since=today_utc(),
                                                        station=args.station))}

    interface = Interface(station, token, host_names(args.host, args.port, args.host_name),
                          summary)
    interface.records = Records(store, args.records, args.station, firmware, args.firmware)
    runner = web.AppRunner(interface.app(), access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.port, reuse_address=True)
    try:
        await site.start()
    except OSError as error:
        said("tkw-station: cannot listen on %s: %s" % (args.listen, error.strerror or error))
        await runner.cleanup()
        recorder.close()
        return USAGE_EXIT
    driver.begin()
    ended = asyncio.Event()
    stop_signal = []

    def on_stop(signum):
        stop_signal.append(signum)
        ended.set()

    def on_reload():
        given = read_slots(args.slots)
        if given is None:
            said("tkw-station: %s not read again: the slots stay as they were"
                 % shown(args.slots))
            return
        station.reload(given)
        said("tkw-station: %s read again: %d slots" % (shown(args.slots), len(given)))

    station.on_failure = ended.set
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, on_stop, signum)
    loop.add_signal_handler(signal.SIGHUP, on_reload)
    said("tkw-station: %d slots; listening on http://%s:%d/api; records in %s; downloads in %s"
         % (len(specs), "[%s]" % args.host if ":" in args.host else args.host, args.port,
            shown(store.shown_target(args.records)), shown(out)))
    while not ended.is_set():
        station.look_for_ports()
        station.keep_alive()
        try:
            await asyncio.wait_for(ended.wait(), PORT_POLL_SECONDS)
        except asyncio.TimeoutError:
            pass
    # In order: no new start, every download ended and recorded, the
    # followers told, then the interface closed.
    station.closing = True
    running = [s.name for s in station.slots.values() if s.running]
    if running:
        said("tkw-station: stopping %d downloads" % len(running))
    lines = [] if driver.failure else await loop.run_in_executor(None, driver.finish)
    await asyncio.sleep(0)  # the last changes, delivered by call_soon_threadsafe
    station.flush()  # and sent to every follower before it is let go
    for follower in list(station.followers):
        follower.close()
    await runner.cleanup()
    for line in lines:
        said("tkw-station: %s" % shown(line))
    said("tkw-station: stopped")
    return 1 if station.failed else 0
