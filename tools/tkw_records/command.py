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
import socket
import sys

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

EPILOG = """\
Filters (list, export, summary): --since and --until take a UTC date
(2024-05-02, until: that whole day) or moment (2024-05-02T14:00); --status
a status number or ok, failed, stopped; --device a path or a by-id name;
--firmware a name, a version or "NAME VERSION"; --reply text in any reply
of the modem to the orv.cfg commands (the ATI answer, say).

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
    try:
        if len(text) == 10:
            day = datetime.date.fromisoformat(text)
            moment = datetime.datetime(day.year, day.month, day.day,
                                       tzinfo=datetime.timezone.utc)
            return moment + datetime.timedelta(days=1) if end_of_day else moment
        return store.parse_time(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%s is no date (2024-05-02) or moment "
                                         "(2024-05-02T14:00)" % text)


def status_option(text):
    if text in store.Filters.RESULTS:
        return text
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%s is no status number, ok, failed or stopped" % text)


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
    return store.Filters(since=args.since, until=args.until, station=args.station,
                         status=args.status, device=args.device, label=args.label,
                         firmware=args.firmware, reply=args.reply)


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
    listing.add_argument("--limit", type=int, metavar="N", help="the first N only")
    listing.add_argument("--json", action="store_true", help="a JSON array of whole records")

    show = commands.add_parser("show", help="one record whole")
    show.add_argument("id", metavar="ID", help="its id, or the start of it")
    show.add_argument("--json", action="store_true", help="a JSON object")

    export = commands.add_parser("export", help="the records that pass the filters, every "
                                                "column")
    add_filters(export)
    export.add_argument("--format", choices=("csv", "json"), default="csv")
    export.add_argument("--output", "-o", metavar="FILE", help="default: standard output")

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
    add.add_argument("--tkw", default="tkw", metavar="PATH",
                     help="the tkw that ran, for its version (default: tkw on PATH)")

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


def cell(rec, column):
    if column == "firmware":
        return " ".join(v for v in (rec.get("firmware_name"), rec.get("firmware_version")) if v)
    value = rec.get(column)
    if value is None:
        return ""
    if column == "started_at":
        return value[:19].replace("T", " ")
    if column == "seconds":
        return "%.1fs" % value
    if column == "id":
        return value[:SHORT_ID]
    return str(value)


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


def show_text(rec):
    lines = []
    for name in schema.COLUMN_NAMES:
        value = rec.get(name)
        if name == "config" and value:
            lines.append("config:")
            for entry in json.loads(value):
                reply = " | ".join(entry.get("reply") or []) or "(no reply)"
                lines.append("  %s -> %s" % (entry.get("command"), reply))
            continue
        if name == "phases" and value:
            lines.append("phases:")
            for phase, seconds in json.loads(value).items():
                lines.append("  %-16s %.3fs" % (phase, seconds))
            continue
        lines.append("%s: %s" % (name, "" if value is None else value))
    return "\n".join(lines) + "\n"


def summary_text(groups):
    header = ["DAY", "STATION", "COUNT", "GOOD", "FAILED", "MEDIAN", "FAILURES BY STATUS"]
    rows = []
    for g in groups:
        failures = " ".join("%s:%d" % item for item in g["failures"].items())
        rows.append([g["day"], g["station"], str(g["count"]), str(g["good"]), str(g["failed"]),
                     "" if g["median_seconds"] is None else "%.1fs" % g["median_seconds"],
                     failures])
    return table(header, rows)


def export_text(found, form):
    if form == "json":
        return json.dumps([decoded(rec) for rec in found], indent=1) + "\n"
    out = io.StringIO()
    writer = csv.writer(out)
    writer.writerow(schema.COLUMN_NAMES)
    for rec in found:
        writer.writerow(["" if rec.get(n) is None else rec[n] for n in schema.COLUMN_NAMES])
    return out.getvalue()


# -------------------------------------------------------------- commands


def add_run(args, target):
    """One tkw run's record, from its events: spooled, then delivered."""
    folder = os.path.dirname(os.path.abspath(args.events))
    events = []
    try:
        with open(args.events, "rb") as f:
            for line in f.read().split(b"\n"):
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                if isinstance(event, dict):
                    events.append(event)
    except OSError as error:
        print("tkw-records: %s: %s" % (records.shown(args.events), error.strerror),
              file=sys.stderr)
        return USAGE_EXIT
    outcome = records.outcome_from_events(events)
    if outcome is None:
        print("tkw-records: %s: the run has not ended (no end event)"
              % records.shown(args.events), file=sys.stderr)
        return USAGE_EXIT
    start = next((e for e in events if e.get("event") == "start"), {})
    device = args.device or start.get("device") or "none"
    base = {"id": records.new_id(), "station": args.station or socket.gethostname(),
            "device": records.shown(device), "label": args.label, "folder": folder,
            "trace": os.path.abspath(args.trace) if args.trace else None,
            "tkw_version": records.tkw_version(args.tkw)}
    if outcome["ended_at"] is None:
        # A stream without the end's time: the file was last written then.
        outcome["ended_at"] = datetime.datetime.fromtimestamp(
            os.stat(args.events).st_mtime, datetime.timezone.utc)
    base.update(records.adapter_identity(device) if device.startswith("/") else {})
    rec = records.make_record(base, events, outcome)
    spool = spooling.Spool()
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
        print(rec["id"])
        return 0
    delivery = spooling.Delivery(spool)
    try:
        delivery.run(target)
    finally:
        delivery.close()
    print(rec["id"])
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


def main(argv=None):
    args = parser_of().parse_args(sys.argv[1:] if argv is None else argv)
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
        print("tkw-records: %s" % error, file=sys.stderr)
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


def ask(st, args):
    out = sys.stdout
    if args.command == "list":
        found = st.select(filters_of(args), args.limit)
        if args.json:
            out.write(json.dumps([decoded(r) for r in found], indent=1) + "\n")
        else:
            out.write(list_text(found))
        return 0
    if args.command == "show":
        found = st.find(args.id)
        if len(found) != 1:
            print("tkw-records: %s: %s" % (args.id, "no such record" if not found else
                                           "more than one record begins so"), file=sys.stderr)
            return USAGE_EXIT
        out.write(json.dumps(decoded(found[0]), indent=1) + "\n" if args.json
                  else show_text(found[0]))
        return 0
    if args.command == "export":
        text = export_text(st.select(filters_of(args)), args.format)
        if args.output:
            try:
                with open(args.output, "w", encoding="utf-8", newline="") as f:
                    f.write(text)
            except OSError as error:
                print("tkw-records: %s: %s" % (records.shown(args.output), error.strerror),
                      file=sys.stderr)
                return 1
        else:
            out.write(text)
        return 0
    if args.command == "summary":
        groups = st.summary(filters_of(args))
        out.write(json.dumps(groups, indent=1) + "\n" if args.json else summary_text(groups))
        return 0
    raise AssertionError(args.command)
