"""tkw-records: asks the records of past downloads, on either back end.

    tkw-records [--records=PATH|URL] COMMAND [options]

list, show, export and summary read, and open the database read-only; add
records one tkw run from its event stream; sync delivers what waits in the
spool; aside lists, shows, retries and discards the records the database
refused for what they hold, which the spool keeps aside.
"""

import argparse
import csv
import datetime
import io
import json
import os
import re
import shutil
import socket
import sys

import tkw_events  # beside the package, where the programs are

from . import files
from . import record as records
from . import schema
from . import spool as spooling
from . import store

USAGE_EXIT = 2
# The list's columns: (title, column, width or None for the last).
LIST_COLUMNS = [("STARTED (UTC)", "started_at", 19), ("STATION", "station", None),
                ("DEVICE", "device", None), ("LABEL", "label", None),
                ("RESULT", "result", None), ("STATUS", "status", None),
                ("TIME", "seconds", None), ("FIRMWARE", "firmware", None),
                ("ID", "id", None)]
SHORT_ID = 8
# The forms --since and --until take: a date, or a moment to the minute or
# finer with an offset or none (UTC). Python would take more (20240502, week
# dates), which a user would not expect to mean what it does.
DATE_FORM = re.compile(r"\d{4}-\d{2}-\d{2}")
MOMENT_FORM = re.compile(r"\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2}(\.\d{1,6})?)?"
                         r"(Z|[+-]\d{2}:\d{2})?")
UTC = datetime.timezone.utc
EARLIEST = datetime.datetime.min.replace(tzinfo=UTC)
LATEST = datetime.datetime.max.replace(tzinfo=UTC)
# SQL's LIMIT is a 64-bit number on both back ends.
MOST = (1 << 63) - 1

EPILOG = """\
Filters (list, export, summary): --since and --until take a UTC date
(2024-05-02, until: that whole day) or moment (2024-05-02T14:00); --status
a status number or ok, failed, stopped; --device a path or a by-id name;
--firmware a name, a version or "NAME VERSION"; --reply text in any reply
of the modem to the orv.cfg commands (the ATI answer, say). A moment before
the year 1 or after 9999 is taken as the calendar's first or last.

Text from the records is escaped in list, show and summary (and in a CSV
export to a terminal); JSON and a CSV export to a file or pipe are exact.

The records are where tkw-fleet writes them: --records, else TKW_RECORDS,
else records.sqlite in tkw's data folder ($XDG_DATA_HOME/tkw, else
~/.local/share/tkw). A postgresql:// URL names a shared database; a record
waiting in the spool keeps it without its password, which comes from the
--records or TKW_RECORDS given to sync, else ~/.pgpass or PGPASSWORD.

A record its database refuses for what it holds (not for being away) is set
aside in the spool, so that it holds up no other:
  tkw-records aside list               what was set aside, and why
  tkw-records aside show ID            one entry whole
  tkw-records aside retry ID...|--all  back to the spool, and delivered
  tkw-records aside discard ID...      removed for good

Exit codes: 0 done; 1 the records could not be read or written (a record
left in the spool is not lost; for sync and aside retry, a record still
waits or was set aside again); 2 a usage error, a target that cannot be
one, no such record or set-aside entry.
"""


def parse_time_option(text, end_of_day=False):
    """A UTC moment from --since or --until; one beyond the calendar Python
    knows (a moment of the year 9999 west of UTC, the day after 9999-12-31)
    is its last moment, one before it its first."""
    try:
        if DATE_FORM.fullmatch(text):
            day = datetime.date.fromisoformat(text)
            if end_of_day:
                if day == datetime.date.max:
                    return LATEST
                day += datetime.timedelta(days=1)
            return datetime.datetime(day.year, day.month, day.day, tzinfo=UTC)
        if MOMENT_FORM.fullmatch(text):
            moment = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
            if moment.tzinfo is None:
                return moment.replace(tzinfo=UTC)
            try:
                return moment.astimezone(UTC)
            except OverflowError:
                return EARLIEST if moment.utcoffset() > datetime.timedelta(0) else LATEST
    except ValueError:
        pass
    raise argparse.ArgumentTypeError("%s is no date (2024-05-02) or moment "
                                     "(2024-05-02T14:00)" % records.shown(text))


def limit_option(text):
    try:
        number = int(text)
    except ValueError:
        number = -1
    if number < 0:
        raise argparse.ArgumentTypeError("%s is no count (0 or more)" % records.shown(text))
    return min(number, MOST)


def output_option(text):
    if not text:
        raise argparse.ArgumentTypeError("an empty name is no file")
    return text


def status_option(text):
    if text in store.Filters.RESULTS:
        return text
    try:
        number = int(text)
    except ValueError:
        number = None
    if number is None or not records.INT_MIN <= number <= records.INT_MAX:
        raise argparse.ArgumentTypeError("%s is no status number, ok, failed or stopped"
                                         % records.shown(text))
    return number


def add_filters(parser):
    parser.add_argument("--since", type=parse_time_option, metavar="WHEN")
    parser.add_argument("--until", type=lambda t: parse_time_option(t, True), metavar="WHEN")
    parser.add_argument("--station", metavar="NAME")
    parser.add_argument("--status", type=status_option, metavar="N|ok|failed|stopped")
    parser.add_argument("--device", metavar="PATH")
    parser.add_argument("--label", metavar="TEXT")
    parser.add_argument("--firmware", metavar="NAME|VERSION")
    parser.add_argument("--reply", metavar="TEXT")


def filters_of(args):
    # Text as records keep it (escaped), so that a label with a byte that is
    # not UTF-8 finds its records.
    def text(value):
        return None if value is None else records.shown(value)

    return store.Filters(since=args.since, until=args.until, station=text(args.station),
                         status=args.status, device=text(args.device), label=text(args.label),
                         firmware=text(args.firmware), reply=text(args.reply))


def parser_of():
    parser = argparse.ArgumentParser(
        prog="tkw-records", usage="tkw-records [--records=PATH|URL] COMMAND [options]",
        description="The record of every download: list, show, export, summary; add one "
                    "tkw run; sync the spool.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--records", metavar="PATH|URL",
                        help="a SQLite file or a postgresql:// URL")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    listing = commands.add_parser("list", help="the records that pass the filters, oldest "
                                               "first")
    add_filters(listing)
    listing.add_argument("--limit", type=limit_option, metavar="N", help="the first N only")
    listing.add_argument("--json", action="store_true", help="a JSON array of whole records")

    show = commands.add_parser("show", help="one record whole")
    show.add_argument("id", metavar="ID", help="its id, or the start of it")
    show.add_argument("--json", action="store_true", help="a JSON object")

    export = commands.add_parser("export", help="the records that pass the filters, every "
                                                "column")
    add_filters(export)
    export.add_argument("--format", choices=("csv", "json"), default="csv")
    export.add_argument("--output", "-o", type=output_option, metavar="FILE",
                        help="default: standard output")
    export.add_argument("--force", action="store_true",
                        help="replace --output's FILE if it exists")

    summary = commands.add_parser("summary", help="per day and station: count, good, "
                                                  "failures by status, median duration")
    add_filters(summary)
    summary.add_argument("--json", action="store_true", help="a JSON array")

    add = commands.add_parser("add", help="record one tkw run from its event stream")
    add.add_argument("--events", required=True, metavar="FILE",
                     help="the run's events (tkw --events=FILE)")
    add.add_argument("--device", metavar="PATH",
                     help="the device it flashed (default: the events' own)")
    add.add_argument("--station", metavar="NAME", help="default: the host name")
    add.add_argument("--label", metavar="TEXT")
    add.add_argument("--trace", metavar="FILE", help="the run's line trace")
    add.add_argument("--tkw", metavar="PATH",
                     help="the tkw that ran, for its version (default: the tkw beside "
                          "this program, else tkw on PATH)")

    commands.add_parser("sync", help="deliver what waits in the spool")

    aside = commands.add_parser("aside", help="the records set aside: refused by their "
                                              "database for what they hold")
    actions = aside.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True
    aside_list = actions.add_parser("list", help="each entry set aside, and why")
    aside_list.add_argument("--json", action="store_true", help="a JSON array")
    aside_show = actions.add_parser("show", help="one entry whole")
    aside_show.add_argument("id", metavar="ID", help="its id, or the start of it")
    aside_show.add_argument("--json", action="store_true", help="a JSON object")
    retry = actions.add_parser("retry", help="back to the spool, and delivered (once the "
                                             "database is mended)")
    retry.add_argument("ids", nargs="*", metavar="ID")
    retry.add_argument("--all", action="store_true", help="every entry set aside")
    discard = actions.add_parser("discard", help="removed for good")
    discard.add_argument("ids", nargs="+", metavar="ID")
    return parser


# --------------------------------------------------------------- output


class OutputError(Exception):
    """Standard output cannot be written (a full disk, /dev/full)."""


def emit(text):
    """`text` on standard output, now: a failure is one line, not Python's
    complaint at exit."""
    out = sys.stdout
    try:
        out.write(text)
        out.flush()
    except BrokenPipeError:
        raise
    except OSError as error:
        raise OutputError(error.strerror or str(error)) from None


def shown_value(value):
    """Any stored value as one line a terminal shows as it is."""
    return "" if value is None else records.shown(value if isinstance(value, str)
                                                  else str(value))


def cell(rec, column):
    if column == "firmware":
        return records.shown(" ".join(str(v) for v in (rec.get("firmware_name"),
                                                        rec.get("firmware_version")) if v))
    value = rec.get(column)
    if value is None:
        return ""
    if column == "started_at":
        return shown_value(value[:19].replace("T", " "))
    if column == "seconds" and isinstance(value, float):
        return "%.1fs" % value
    if column == "id":
        return shown_value(value[:SHORT_ID])
    return shown_value(value)


def table(header, rows):
    """Columns as wide as their widest cell; the last one as it is."""
    lines = [header] + rows
    widths = [max(len(line[i]) for line in lines) for i in range(len(header) - 1)]
    return "".join("  ".join([line[i].ljust(widths[i]) for i in range(len(header) - 1)] +
                             [line[-1]]).rstrip() + "\n" for line in lines)


def list_text(found):
    return table([title for title, _, _ in LIST_COLUMNS],
                 [[cell(rec, column) for _, column, _ in LIST_COLUMNS] for rec in found])


def decoded(rec):
    """A record with its JSON columns as JSON, for --json and show."""
    out = dict(rec)
    for name in ("switches", "phases", "config"):
        if out.get(name) is not None:
            try:
                out[name] = json.loads(out[name])
            except ValueError:
                pass
    return out


def _loaded(value):
    try:
        return json.loads(value)
    except (TypeError, ValueError, RecursionError):
        return None


def _json_shown(value):
    """A JSON value as one escaped line: a string as it is, else its JSON."""
    if isinstance(value, str):
        return records.shown(value)
    try:
        return records.shown(json.dumps(value))
    except (ValueError, RecursionError):
        return "?"


def show_text(rec):
    """The record, a line a column; whatever a column holds (a record
    written by another program, a crafted stream's replies) is shown as it
    is, escaped."""
    lines = []
    for name in schema.COLUMN_NAMES:
        value = rec.get(name)
        if name == "config" and isinstance(_loaded(value), list):
            lines.append("config:")
            for entry in _loaded(value):
                if not isinstance(entry, dict):
                    lines.append("  %s" % _json_shown(entry))
                    continue
                reply = entry.get("reply")
                if isinstance(reply, list):
                    reply = " | ".join(_json_shown(r) for r in reply) or "(no reply)"
                else:
                    reply = _json_shown(reply)
                lines.append("  %s -> %s" % (_json_shown(entry.get("command")), reply))
            continue
        if name == "phases" and isinstance(_loaded(value), dict):
            lines.append("phases:")
            for phase, seconds in _loaded(value).items():
                lines.append("  %-16s %s" % (records.shown(phase), "%.3fs" % seconds
                                             if records._is_number(seconds)
                                             else _json_shown(seconds)))
            continue
        lines.append("%s: %s" % (name, shown_value(value)))
    return "\n".join(lines) + "\n"


def summary_text(groups):
    header = ["DAY", "STATION", "COUNT", "GOOD", "FAILED", "MEDIAN", "FAILURES BY STATUS"]
    rows = []
    for g in groups:
        failures = " ".join("%s:%d" % item for item in g["failures"].items())
        rows.append([shown_value(g["day"]), shown_value(g["station"]), str(g["count"]),
                     str(g["good"]), str(g["failed"]),
                     "" if g["median_seconds"] is None else "%.1fs" % g["median_seconds"],
                     records.shown(failures)])
    return table(header, rows)


def export_text(found, form, terminal=False):
    """The export: exact data for a file or a program; CSV bound for a
    terminal has its cells escaped as list does (JSON is ASCII, its escapes
    JSON's own)."""
    if form == "json":
        return json.dumps([decoded(rec) for rec in found], indent=1) + "\n"
    out = io.StringIO()
    writer = csv.writer(out)
    writer.writerow(schema.COLUMN_NAMES)
    for rec in found:
        writer.writerow([shown_value(rec.get(n)) if terminal else
                         "" if rec.get(n) is None else rec[n] for n in schema.COLUMN_NAMES])
    return out.getvalue()


def write_export(path, make, force):
    """The export in `path`, whole or not at all: written aside, then put in
    its place. A file there already is replaced only with --force; a device
    or a FIFO is written as it is. `make(terminal)` gives the text."""
    if os.path.isdir(path):
        raise IsADirectoryError
    if os.path.exists(path) and not os.path.isfile(path):
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(make(f.isatty()))
        return
    text = make(False)
    if os.path.lexists(path) and not force:
        raise FileExistsError
    files.write_whole(os.path.realpath(path), text)


# -------------------------------------------------------------- commands


def read_run(path):
    """A run's event stream folded (a tkw_events.Run), read a line at a
    time, and what is said of a cut last line ("" for none)."""
    run = tkw_events.Run()
    lines = tkw_events.Lines()
    with files.open_regular(path) as f:
        for event in tkw_events.read_stream(f, lines):
            run.take(event)
    return run, tkw_events.cut_line_text(lines.cut)


def add_run(args, target):
    """One tkw run's record, from its events: spooled, then delivered. The
    run's id (tkw's, else one made from its events) makes adding it again the
    same record."""
    folder = os.path.dirname(os.path.abspath(args.events))
    events = records.shown(args.events)
    try:
        digest, cut = read_run(args.events)
        mtime = os.stat(args.events).st_mtime
    except OSError as error:
        print("tkw-records: %s: %s" % (events, error.strerror or error), file=sys.stderr)
        return USAGE_EXIT
    outcome = digest.outcome()
    if outcome is None:
        print("tkw-records: %s: the run has not ended (no end event%s)"
              % (events, "; " + cut if cut else ""), file=sys.stderr)
        return USAGE_EXIT
    if cut:
        print("tkw-records: %s: %s" % (events, cut), file=sys.stderr)
    start = digest.start or {}
    device = args.device or start.get("device") or "none"
    base = {"id": records.run_id(digest), "station": args.station or socket.gethostname(),
            "device": device, "label": args.label, "folder": folder,
            "trace": os.path.abspath(args.trace) if args.trace else None,
            "tkw_version": records.tkw_version(args.tkw)}
    if outcome["ended_at"] is None:
        # A stream without the end's time: the file was last written then.
        outcome["ended_at"] = datetime.datetime.fromtimestamp(mtime, datetime.timezone.utc)
    if isinstance(device, str) and device.startswith("/"):
        base.update(records.adapter_identity(device))
    try:
        rec = records.make_record(base, digest, outcome, strict=True)
    except records.RecordError as error:
        print("tkw-records: %s: no record can hold this run: %s" % (events, error),
              file=sys.stderr)
        return USAGE_EXIT
    spool = spooling.Spool()
    delivery = spooling.Delivery(spool)
    try:
        try:
            known = bool(delivery.store(target).find(rec["id"]))
        except store.RecordsError:
            # Away: the record waits like any other, and its insert does
            # nothing where the database has it already.
            known = False
        if known:
            emit(rec["id"] + "\n")
            print("tkw-records: %s: already recorded" % events, file=sys.stderr)
            return 0
        try:
            spool.put_record(target, rec)
        except OSError as error:
            print("tkw-records: the spool %s cannot be written (%s): writing directly"
                  % (spool.folder, error.strerror), file=sys.stderr)
            try:
                with store.open_store(target) as st:
                    st.insert([rec])
            except store.RecordsError as failure:
                print("tkw-records: the record is lost: %s" % failure, file=sys.stderr)
                return 1
            emit(rec["id"] + "\n")
            return 0
        delivery.run(target)
    finally:
        delivery.close()
    emit(rec["id"] + "\n")
    if target in delivery.problems:
        print("tkw-records: the record waits in %s (%s); tkw-records sync delivers it"
              % (spool.folder, delivery.problems[target]), file=sys.stderr)
        return 1
    return 0


def sync_spool(target, spool=None, ids=None):
    """Delivers what waits (those of `ids` only, when given); the target
    given now lends its password to the records that wait for it."""
    spool = spool or spooling.Spool()
    delivered, repeats, waiting, problems, aside = spooling.sync(spool, given=[target],
                                                                 ids=ids)
    held = len(spool.aside())
    # A repeat (a sync cut short after its insert) is harmless: said, not
    # written twice.
    print("%d record%s delivered%s; %d waiting%s" % (
        delivered, "" if delivered == 1 else "s",
        " (%d already in the database)" % repeats if repeats else "", waiting,
        "; %d set aside" % held if held else ""))
    # Said once, as it is set aside; it no longer waits, and later syncs
    # only count it.
    for aside_id, device, reason in aside:
        print("tkw-records: the record %s%s is set aside: %s; tkw-records aside lists it"
              % (aside_id, " of %s" % device if device else "", records.shown(reason)),
              file=sys.stderr)
    for why in problems.values():
        print("tkw-records: %s" % why, file=sys.stderr)
    if ids is not None:
        return 1 if waiting or aside else 0
    return 1 if waiting else 0


# ---------------------------------------------------------------- aside


ASIDE_COLUMNS = ["SET ASIDE (UTC)", "DEVICE", "TARGET", "ID", "REASON"]


def aside_device(content):
    entry = content.get("entry") if isinstance(content, dict) else None
    for key in ("record", "base"):
        part = entry.get(key) if isinstance(entry, dict) else None
        if isinstance(part, dict) and isinstance(part.get("device"), str):
            return part["device"]
    return ""


def aside_target(content):
    entry = content.get("entry") if isinstance(content, dict) else None
    target = entry.get("target") if isinstance(entry, dict) else None
    # Older spools kept a password: never shown.
    return store.shown_target(target) if isinstance(target, str) else ""


def aside_text(value):
    return records.shown(value if isinstance(value, str) else "")


def aside_ids(spool, given):
    """Each id given, resolved to one entry; None (said) when one is no
    entry's or more than one's."""
    found = []
    for prefix in given:
        ids = spool.find_aside(prefix) if prefix else []
        if len(ids) != 1:
            print("tkw-records: %s: %s" % (records.shown(prefix),
                                           "nothing set aside begins so" if not ids else
                                           "more than one entry begins so"), file=sys.stderr)
            return None
        found.append(ids[0])
    return found


def aside_command(args, target):
    spool = spooling.Spool()
    out = sys.stdout
    if args.action == "list":
        entries = spool.aside()
        if args.json:
            out.write(json.dumps([dict(content, id=aside_id) for aside_id, content in entries],
                                 indent=1) + "\n")
            return 0
        out.write(table(ASIDE_COLUMNS, [
            [aside_text(content.get("at"))[:19].replace("T", " "),
             aside_text(aside_device(content)), aside_text(aside_target(content)),
             aside_text(aside_id), aside_text(content.get("reason"))]
            for aside_id, content in entries]))
        return 0
    if args.action == "retry":
        if bool(args.ids) == args.all:
            print("tkw-records: aside retry: give the ids, or --all", file=sys.stderr)
            return USAGE_EXIT
        ids = [i for i, _ in spool.aside()] if args.all else aside_ids(spool, args.ids)
        if ids is None:
            return USAGE_EXIT
        ids = [i for i in ids if spool.put_back(i)]
        return sync_spool(target, spool, set(ids))
    ids = aside_ids(spool, [args.id] if args.action == "show" else args.ids)
    if ids is None:
        return USAGE_EXIT
    if args.action == "show":
        content = spool.read_aside(ids[0])
        if content is None:
            print("tkw-records: %s: nothing set aside begins so" % ids[0], file=sys.stderr)
            return USAGE_EXIT
        if args.json:
            out.write(json.dumps(dict(content, id=ids[0]), indent=1) + "\n")
            return 0
        entry = content.get("entry") if isinstance(content.get("entry"), dict) else {}
        out.write("id: %s\nset aside: %s\nreason: %s\nkind: %s\ndevice: %s\ntarget: %s\n" % (
            ids[0], aside_text(content.get("at")), aside_text(content.get("reason")),
            aside_text(content.get("kind")), aside_text(aside_device(content)),
            aside_text(aside_target(content))))
        # As JSON, whose escapes keep every byte and control character off
        # the terminal: what was refused may hold anything.
        held = {k: v for k, v in entry.items() if k != "target"}
        out.write(json.dumps(held, indent=1, sort_keys=True) + "\n")
        return 0
    for aside_id in ids:
        if spool.discard(aside_id):
            print("%s discarded" % aside_id)
    return 0


def main(argv=None, programs=None):
    """`programs` is the folder of the tkw that add asks for its version when
    no --tkw is given (the launcher's own: tkw lies beside it)."""
    args = parser_of().parse_args(sys.argv[1:] if argv is None else argv)
    if args.command == "add" and args.tkw is None:
        beside = os.path.join(programs or os.path.dirname(os.path.abspath(sys.argv[0])), "tkw")
        args.tkw = beside if os.access(beside, os.X_OK) else (shutil.which("tkw") or "tkw")
    target = store.chosen_target(args.records)
    try:
        store.check_target(target)
    except store.RecordsError as error:
        print("tkw-records: %s" % error, file=sys.stderr)
        return USAGE_EXIT
    try:
        if args.command == "add":
            return add_run(args, target)
        if args.command == "sync":
            return sync_spool(target)
        if args.command == "aside":
            return aside_command(args, target)
        # Asking changes nothing: no file made, no schema migrated, no lock
        # taken that a writer would wait for.
        with store.open_store(target, read_only=True) as st:
            return ask(st, args)
    except store.RecordsError as error:
        print("tkw-records: %s" % records.shown(str(error)), file=sys.stderr)
        return 1
    except OutputError as error:
        print("tkw-records: standard output: %s" % error, file=sys.stderr)
        # What is still buffered is not tried again as Python exits.
        _quiet_stdout()
        return 1
    except BrokenPipeError:
        # A reader that had enough (| head).
        sys.stderr.close()
        return 0
    except OSError as error:
        # The spool's folder, say: one line, never a traceback.
        print("tkw-records: %s%s" % (
            "%s: " % records.shown(error.filename) if isinstance(error.filename, str) else "",
            error.strerror or error), file=sys.stderr)
        return 1


def _quiet_stdout():
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.close(null)
    except (OSError, ValueError, io.UnsupportedOperation):
        pass


def ask(st, args):
    if args.command == "list":
        found = st.select(filters_of(args), args.limit)
        emit(json.dumps([decoded(r) for r in found], indent=1) + "\n" if args.json
             else list_text(found))
        return 0
    if args.command == "show":
        found = st.find(args.id)
        if len(found) != 1:
            print("tkw-records: %s: %s" % (records.shown(args.id), "no such record" if not found
                                           else "more than one record begins so"),
                  file=sys.stderr)
            return USAGE_EXIT
        emit(json.dumps(decoded(found[0]), indent=1) + "\n" if args.json
             else show_text(found[0]))
        return 0
    if args.command == "export":
        found = st.select(filters_of(args))
        if not args.output:
            emit(export_text(found, args.format, sys.stdout.isatty()))
            return 0
        try:
            write_export(args.output, lambda terminal: export_text(found, args.format, terminal),
                         args.force)
        except FileExistsError:
            print("tkw-records: %s exists; --force replaces it" % records.shown(args.output),
                  file=sys.stderr)
            return USAGE_EXIT
        except IsADirectoryError:
            print("tkw-records: %s: a folder, not a file" % records.shown(args.output),
                  file=sys.stderr)
            return USAGE_EXIT
        except OSError as error:
            print("tkw-records: %s: %s" % (records.shown(args.output),
                                           error.strerror or error), file=sys.stderr)
            return 1
        return 0
    if args.command == "summary":
        groups = st.summary(filters_of(args))
        emit(json.dumps(groups, indent=1) + "\n" if args.json else summary_text(groups))
        return 0
    raise AssertionError(args.command)
