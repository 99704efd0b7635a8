"""The station's page, and the figures it shows that the interface's own
calls do not give.

    GET /                        the page; its scripts and styles under /page/
    GET /api/line                this station today: count, good, failed, yield,
                                 the failures by status and message, the
                                 firmware in use, the last 20 units
    GET /api/units?q=TEXT        every record of one unit, by label or device
                                 (every station's, where the records are shared)
    GET /api/stations            every station in the records: today's count
                                 and yield, its last failure, when it was last
                                 heard from; the yield per day for 14 days

The page is files shipped beside this module, read once at start and served
as they are: a station on a closed network shows the same page, and nothing
in it is fetched from elsewhere. Its policy lets in scripts and styles of the
station alone, none inline, so that a label that slipped into markup would
still run nothing. The records are asked on a worker thread, as the summary
is: a slow database holds up neither the stream nor a start.
"""

import asyncio
import datetime
import json
import os
import re

from aiohttp import web

from .replies import answer
from .slot import Refused

PAGE_FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page")
TYPES = {".html": "text/html", ".css": "text/css", ".js": "text/javascript",
         ".svg": "image/svg+xml"}
PAGE_POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
               "connect-src 'self'; base-uri 'none'; form-action 'none'; "
               "frame-ancestors 'none'")
PAGE_HEADERS = {"X-Content-Type-Options": "nosniff", "Cache-Control": "no-cache",
                "Content-Security-Policy": PAGE_POLICY, "Referrer-Policy": "no-referrer"}
LAST_UNITS = 20
# A unit flashed more often than this is a fault of its own; the newest say it.
UNIT_RECORDS = 200
MAX_QUERY = 256
DAYS = 14
FAILURE_KINDS = 20


def page_files(folder=PAGE_FOLDER):
    """name -> (content type, bytes) of every file the page is made of."""
    files = {}
    for name in sorted(os.listdir(folder)):
        kind = TYPES.get(os.path.splitext(name)[1])
        if kind is None or not re.fullmatch(r"[a-z0-9][a-z0-9_.-]*", name):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            files[name] = (kind + ("; charset=utf-8" if kind.startswith("text/") else ""),
                           f.read())
    return files


def install(app, interface, folder=PAGE_FOLDER):
    """The page's routes and calls on `app`; `interface.records`, when the
    station has set it, answers the calls that read the records."""
    files = page_files(folder)

    def served(name):
        kind, body = files[name]
        return web.Response(body=body, headers=dict(PAGE_HEADERS, **{"Content-Type": kind}))

    async def index(request):
        return served("index.html")

    async def favicon(request):
        return served("favicon.svg")

    async def one_file(request):
        name = request.match_info["name"]
        if name not in files:
            raise Refused(404, "no such file")
        return served(name)

    def asked(question):
        async def handler(request):
            records = getattr(interface, "records", None)
            if records is None:
                raise Refused(503, "no records")
            loop = asyncio.get_running_loop()
            try:
                data = await loop.run_in_executor(None, question, records, request.query)
            except Refused:
                raise
            except Exception as error:  # the records' own reason, one line
                raise Refused(503, "the records cannot be read: %s"
                              % (str(error).splitlines() or [type(error).__name__])[0])
            return answer(data)
        return handler

    r = app.router
    r.add_get("/", index)
    r.add_get("/favicon.ico", favicon)
    r.add_get("/page/{name}", one_file)
    r.add_get("/api/line", asked(lambda records, query: records.line()))
    r.add_get("/api/units", asked(lambda records, query: records.unit(query.get("q", ""))))
    r.add_get("/api/stations", asked(lambda records, query: records.stations()))


def today_utc():
    return datetime.datetime.now(datetime.timezone.utc).replace(
        hour=0, minute=0, second=0, microsecond=0)


def yield_of(count, good):
    return None if not count else round(100.0 * good / count, 1)


def ati_reply(config):
    """The modem's reply to ATI in a record's config (a JSON array of
    {command, reply}); None when it was not asked or the text is of
    another shape."""
    try:
        entries = json.loads(config) if isinstance(config, str) else config
    except ValueError:
        return None
    for entry in entries if isinstance(entries, list) else []:
        if isinstance(entry, dict) and str(entry.get("command", "")).strip().upper() == "ATI":
            reply = entry.get("reply")
            if isinstance(reply, list):
                reply = "\n".join(str(r) for r in reply)
            return None if reply is None else str(reply)
    return None


class Records:
    """The records as the page asks them: a store opened read-only per
    question, so that a database that went away and came back is simply
    asked again."""

    def __init__(self, store, target, station, firmware=None, package=None):
        self.store = store
        self.target = target
        self.station = station
        # ("NAME VERSION", CRC or None) as tkw --version says it, or None.
        self.firmware = firmware
        self.package = package

    def opened(self):
        return self.store.open_store(self.target, read_only=True)

    def rows(self, st, sql, params):
        names, rows = st._rows(sql, params)
        return [{n: st._from_db(n, v) for n, v in zip(names, row)} for row in rows]

    def where(self, st, **filters):
        where, params = self.store.Filters(**filters).where(st.backend)
        return (where or " WHERE 1 = 1"), params

    @staticmethod
    def at(st, columns, more=""):
        """A station's record that started at a moment (%s, %s)."""
        return "SELECT %s FROM %s WHERE station = %%s AND started_at = %%s%s LIMIT 1" % (
            columns, st.table, more)

    def line(self):
        since = today_utc()
        with self.opened() as st:
            where, params = self.where(st, since=since, station=self.station)
            [totals] = self.rows(st, "SELECT count(*) AS count, sum(CASE WHEN result = 'ok' "
                                 "THEN 1 ELSE 0 END) AS good FROM %s%s" % (st.table, where),
                                 params)
            failures = self.rows(
                st, "SELECT status, message, count(*) AS count FROM %s%s AND result <> 'ok' "
                "GROUP BY status, message ORDER BY count(*) DESC, status LIMIT %d"
                % (st.table, where, FAILURE_KINDS), params)
            where, params = self.where(st, station=self.station)
            last = self.rows(
                st, "SELECT id, slot, label, device, result, status, message, started_at, "
                "seconds, firmware_name, firmware_version FROM %s%s "
                "ORDER BY started_at DESC, id DESC LIMIT %d" % (st.table, where, LAST_UNITS),
                params)
        count, good = totals["count"] or 0, int(totals["good"] or 0)
        named, crc = self.firmware or (None, None)
        return {"station": self.station, "day": since.date().isoformat(),
                "count": count, "good": good, "failed": count - good,
                "yield": yield_of(count, good),
                "failures": failures,
                "firmware": {"name": named, "crc": crc,
                             "package": os.path.basename(self.package) if self.package
                             else None},
                "last": last}

    def unit(self, text):
        text = text.strip()
        if not text:
            raise Refused(400, "give a label or a device (?q=...)")
        if len(text) > MAX_QUERY:
            raise Refused(400, "the label or device is longer than %d characters" % MAX_QUERY)
        with self.opened() as st:
            # The label and the device have indexes; an adapter's by-id name
            # is looked for only when it is one (a scan of every record).
            by_id = text.startswith("/dev/serial/by-id/")
            found = self.rows(
                st, "SELECT id, station, slot, label, device, device_id, result, status, "
                "message, started_at, seconds, firmware_name, firmware_version, firmware_crc, "
                "config FROM %s WHERE label = %%s OR device = %%s%s "
                "ORDER BY started_at DESC, id DESC LIMIT %d"
                % (st.table, " OR device_id = %s" if by_id else "", UNIT_RECORDS),
                [text, text] + ([text] if by_id else []))
            shared = st.backend == "postgresql"
        for row in found:
            row["ati"] = ati_reply(row.pop("config"))
        return {"query": text, "shared": shared, "records": found}

    def stations(self):
        today = today_utc()
        first = today - datetime.timedelta(days=DAYS - 1)
        with self.opened() as st:
            # Each station's latest start, from its index alone.
            heard = self.rows(st, "SELECT station, max(started_at) AS started_at FROM %s "
                              "GROUP BY station ORDER BY station" % st.table, [])
            # Grouped by an expression, not the column: SQLite then reads
            # the failures from the summary's index instead of every row
            # through the station's.
            failed = {r["station"]: r["started_at"] for r in self.rows(
                st, "SELECT station || '' AS station, max(started_at) AS started_at FROM %s "
                "WHERE result = 'failed' GROUP BY station || ''" % st.table, [])}
            where, params = self.where(st, since=today)
            counts = {r["station"]: r for r in self.rows(
                st, "SELECT station, count(*) AS count, sum(CASE WHEN result = 'ok' THEN 1 "
                "ELSE 0 END) AS good FROM %s%s GROUP BY station" % (st.table, where), params)}
            stations = []
            for row in heard:
                name = row["station"]
                latest = (self.rows(st, self.at(st, "started_at, ended_at"),
                                    [name, st._to_db("started_at", row["started_at"])])
                          or [dict(row, ended_at=None)])[0]
                failure = self.rows(
                    st, self.at(st, "started_at, slot, label, status, message",
                                " AND result = 'failed'"),
                    [name, st._to_db("started_at", failed[name])]) if name in failed else []
                count = (counts.get(name) or {}).get("count") or 0
                good = int((counts.get(name) or {}).get("good") or 0)
                stations.append({
                    "station": name, "count": count, "good": good,
                    "yield": yield_of(count, good),
                    "last_failure": failure[0] if failure else None,
                    "last_heard": max(t for t in (latest["started_at"], latest["ended_at"])
                                      if t)})
            where, params = self.where(st, since=first)
            per_day = {str(r["day"]): r for r in self.rows(
                st, "SELECT %s AS day, count(*) AS count, sum(CASE WHEN result = 'ok' THEN 1 "
                "ELSE 0 END) AS good FROM %s%s GROUP BY 1" % (st.day_of, st.table, where),
                params)}
            shared = st.backend == "postgresql"
        days = []
        for n in range(DAYS):
            day = (first + datetime.timedelta(days=n)).date().isoformat()
            count = (per_day.get(day) or {}).get("count") or 0
            good = int((per_day.get(day) or {}).get("good") or 0)
            days.append({"day": day, "count": count, "good": good,
                         "yield": yield_of(count, good)})
        return {"day": today.date().isoformat(), "shared": shared, "this_station": self.station,
                "stations": stations, "days": days}
