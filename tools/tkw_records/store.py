"""Where records go: a SQLite file, or a PostgreSQL database given by a
postgresql:// URL. Both hold the same table (schema.py) and answer the same
questions; what differs between them stays in this file.

Every write is "insert, and do nothing when that id is there": a record
delivered twice (a spool entry whose deletion a crash prevented, two syncs at
once) is still one row.
"""

import datetime
import json
import os
import re
import sqlite3
import statistics
import urllib.parse

from . import schema

# How long a PostgreSQL server may take to accept a connection, and a SQLite
# writer to wait for another one's lock.
CONNECT_SECONDS = 5
BUSY_SECONDS = 30
# Serialises migrations of one PostgreSQL database (any constant of ours).
MIGRATION_LOCK = 0x746B77
TIME_FORMAT = "%Y-%m-%dT%H:%M:%S.%fZ"
URL_SCHEMES = ("postgresql://", "postgres://")


class RecordsError(Exception):
    """A target that cannot be opened, read or written; the text says why."""


def data_folder():
    """tkw's folder in the user's data directory."""
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local",
                                                           "share")
    return os.path.join(base, "tkw")


def default_target():
    return os.path.join(data_folder(), "records.sqlite")


def chosen_target(given=None):
    """--records, else TKW_RECORDS, else the default SQLite file; a path made
    absolute, since spooled records keep it."""
    target = given or os.environ.get("TKW_RECORDS") or default_target()
    return target if is_url(target) else os.path.abspath(target)


def is_url(target):
    return target.startswith(URL_SCHEMES)


def _password_of(target):
    """The password a URL carries, in its user part or as a password=
    parameter; None when it carries none (or cannot be read)."""
    if not is_url(target):
        return None
    found = None
    at = target.rfind("@", 0, _end_of_netloc(target))
    if at >= 0:
        user_part = target[target.index("//") + 2:at]
        if ":" in user_part:
            found = urllib.parse.unquote(user_part.split(":", 1)[1])
    query = target.partition("?")[2].partition("#")[0]
    for pair in query.split("&"):
        key, _, value = pair.partition("=")
        if urllib.parse.unquote(key) == "password":
            found = urllib.parse.unquote(value)
    return found


def _end_of_netloc(target):
    start = target.index("//") + 2
    ends = [i for i in (target.find(c, start) for c in "/?#") if i >= 0]
    return min(ends) if ends else len(target)


def shown_target(target):
    """The target as messages, logs and spool files name it: a URL without
    its password, whatever its form (user:password@, ?password=), even when
    the URL cannot be read as one."""
    if not is_url(target):
        return target
    start = target.index("//") + 2
    end = _end_of_netloc(target)
    netloc = target[start:end]
    at = netloc.rfind("@")
    if at >= 0 and ":" in netloc[:at]:
        netloc = netloc[:at].split(":", 1)[0] + ":***" + netloc[at:]
    rest = re.sub(r"(?i)([?&]password=)[^&#]*", r"\1***", target[end:])
    return target[:start] + netloc + rest


def scrubbed(text, target):
    """`text` (a driver's message, which may quote the URL) with the
    target's password taken out."""
    text = text.replace(target, shown_target(target))
    password = _password_of(target)
    if password:
        text = text.replace(password, "***")
        quoted = urllib.parse.quote(password, safe="")
        if quoted != password:
            text = text.replace(quoted, "***")
    return text


def check_target(target):
    """Raises RecordsError, naming the target without its password, when
    `target` cannot be a target at all: a URL that cannot be read, a path
    that is a folder. Nothing is opened or connected to."""
    if not is_url(target):
        if os.path.isdir(target):
            raise RecordsError("%s: a folder, not a records file" % target)
        return
    try:
        parts = urllib.parse.urlsplit(target)
        parts.port  # noqa: B018 - reading it checks it
    except ValueError as error:
        raise RecordsError("%s: not a PostgreSQL URL: %s" % (
            shown_target(target), scrubbed(str(error), target))) from None
    try:
        import psycopg.conninfo
    except ImportError:
        return
    try:
        psycopg.conninfo.conninfo_to_dict(target)
    except Exception as error:  # noqa: BLE001 - libpq's parser, any of its errors
        raise RecordsError("%s: not a PostgreSQL URL: %s" % (
            shown_target(target), scrubbed(_reason(error), target))) from None


# --------------------------------------------------------------- times


def utc_text(moment):
    """A UTC moment as records keep it: "2024-05-02T14:03:11.250000Z"."""
    if moment.tzinfo is not None:
        moment = moment.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    return moment.strftime(TIME_FORMAT)


def parse_time(text):
    """A moment from a record or a user: ISO 8601, "Z" or an offset, or none
    (then UTC)."""
    moment = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    return moment.astimezone(datetime.timezone.utc)


# ------------------------------------------------------------- filters


class Filters:
    """What list, export and summary are asked about; None is no filter.
    since and until are UTC moments (until excluded); status is a number or
    one of the results (ok, failed, stopped)."""

    RESULTS = ("ok", "failed", "stopped")

    def __init__(self, since=None, until=None, station=None, status=None, device=None,
                 label=None, firmware=None, reply=None):
        self.since = since
        self.until = until
        self.station = station
        self.status = status
        self.device = device
        self.label = label
        self.firmware = firmware
        self.reply = reply

    def where(self, backend):
        """The WHERE clause (with %s placeholders) and its parameters."""
        clauses, params = [], []
        if self.since is not None:
            clauses.append("started_at >= %s")
            params.append(_time_to_db(backend, self.since))
        if self.until is not None:
            clauses.append("started_at < %s")
            params.append(_time_to_db(backend, self.until))
        if self.station is not None:
            clauses.append("station = %s")
            params.append(self.station)
        if self.status is not None:
            if self.status in self.RESULTS:
                clauses.append("result = %s")
            else:
                clauses.append("status = %s")
            params.append(self.status)
        if self.device is not None:
            # The path given or the adapter's lasting name.
            clauses.append("(device = %s OR device_id = %s)")
            params += [self.device, self.device]
        if self.label is not None:
            clauses.append("label = %s")
            params.append(self.label)
        if self.firmware is not None:
            # A name, a version, or both as "name version".
            clauses.append("(firmware_name = %s OR firmware_version = %s OR "
                           "firmware_name || ' ' || firmware_version = %s)")
            params += [self.firmware] * 3
        if self.reply is not None:
            # Any command's reply (ATI's answer, say), whatever its case;
            # never the command itself.
            clauses.append(_REPLY_MATCHES[backend])
            params.append("%" + _like_pattern(self.reply) + "%")
        return (" WHERE " + " AND ".join(clauses)) if clauses else "", params


# A reply of any command in `config` (a JSON array of {command, reply}) is
# like the pattern; case is no matter on either back end. An entry or a
# reply of another shape (a record another program wrote) is passed over,
# never an error. A NUL (the escape \u0000, which older records may hold)
# ends SQLite's text and PostgreSQL's JSON refuses it: both read it as
# U+FFFD.
_REPLY_MATCHES = {
    "sqlite": "EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(config) THEN "
              "replace(config, '\\u0000', '\\ufffd') ELSE '[]' END) AS c, "
              "json_each(CASE WHEN c.type = 'object' THEN c.value ELSE '{}' END, "
              "'$.reply') AS r WHERE r.value LIKE %s ESCAPE '\\')",
    "postgresql": "EXISTS (SELECT 1 FROM jsonb_path_query(replace(config, '\\u0000', "
                  "'\\ufffd')::jsonb, 'lax $[*].reply[*]') AS r WHERE r #>> '{}' "
                  "ILIKE %s ESCAPE '\\')",
}


def _like_pattern(text):
    return text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")


def _like_escaped(text):
    # The reply is searched inside its JSON text, where it is escaped too.
    text = json.dumps(text)[1:-1]
    return text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")


def _time_to_db(backend, moment):
    if isinstance(moment, str):
        moment = parse_time(moment)
    return utc_text(moment) if backend == "sqlite" else moment


# ------------------------------------------------------------- stores


def open_store(target, upto=schema.SCHEMA_VERSION):
    """The store for `target`, its schema brought up to `upto` (an older
    version only to make an old database, as the tests do)."""
    if is_url(target):
        return PostgresStore(target, upto)
    return SqliteStore(target, upto)


class Store:
    backend = ""
    placeholder = "%s"

    def __init__(self, target):
        self.target = target

    # The two back ends' own parts.
    def _execute(self, sql, params=()):
        raise NotImplementedError

    def _begin_migration(self):
        raise NotImplementedError

    def _commit(self):
        self.connection.commit()

    def _rollback(self):
        self.connection.rollback()

    def close(self):
        try:
            self.connection.close()
        except Exception:  # noqa: BLE001 - a connection already gone is closed
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def fail(self, error):
        return RecordsError("%s: %s" % (shown_target(self.target),
                                        scrubbed(_reason(error), self.target)))

    def sql(self, text):
        return text.replace("%s", self.placeholder) if self.placeholder != "%s" else text

    # The schema.
    def version(self):
        rows = self._execute("SELECT version FROM tkw_schema").fetchall()
        return rows[0][0] if rows else 0

    def migrated(self, upto):
        """Brings the schema up to `upto`; the connection is closed when it
        cannot be."""
        try:
            self.migrate(upto)
        except RecordsError:
            self.close()
            raise

    def migrate(self, upto):
        try:
            self._begin_migration()
            self._execute("CREATE TABLE IF NOT EXISTS tkw_schema (version integer NOT NULL)")
            rows = self._execute("SELECT version FROM tkw_schema").fetchall()
            if not rows:
                self._execute("INSERT INTO tkw_schema (version) VALUES (0)")
            version = rows[0][0] if rows else 0
            if version > schema.SCHEMA_VERSION:
                self._rollback()
                raise RecordsError(
                    "%s has records of schema version %d, newer than this tkw knows (%d)"
                    % (shown_target(self.target), version, schema.SCHEMA_VERSION))
            for step in range(version + 1, upto + 1):
                for statement in schema.migration(self.backend, step):
                    self._execute(statement)
                self._execute(self.sql("UPDATE tkw_schema SET version = %s"), (step,))
            self._commit()
        except RecordsError:
            raise
        except Exception as error:  # noqa: BLE001 - each driver its own errors
            self._rollback_quietly()
            raise self.fail(error) from error

    def _rollback_quietly(self):
        try:
            self._rollback()
        except Exception:  # noqa: BLE001
            pass

    # Writing.
    def insert(self, records):
        """Writes `records` in one transaction; how many were new."""
        names = schema.COLUMN_NAMES
        statement = self.sql("INSERT INTO records (%s) VALUES (%s) ON CONFLICT (id) DO NOTHING"
                             % (", ".join(names), ", ".join(["%s"] * len(names))))
        added = 0
        try:
            for record in records:
                cursor = self._execute(statement, [self._to_db(n, record.get(n)) for n in names])
                added += max(cursor.rowcount, 0)
            self._commit()
        except Exception as error:  # noqa: BLE001
            self._rollback_quietly()
            raise self.fail(error) from error
        return added

    def _to_db(self, name, value):
        if value is None:
            return None
        kind = schema.KINDS[name]
        if kind == "time":
            return _time_to_db(self.backend, value)
        return value

    def _from_db(self, name, value):
        if value is None:
            return None
        kind = schema.KINDS.get(name)
        if kind == "time":
            return utc_text(value) if isinstance(value, datetime.datetime) else \
                utc_text(parse_time(value))
        if kind == "id":
            return str(value)
        if kind == "real":
            return float(value)
        return value

    # Asking.
    def _rows(self, sql, params):
        try:
            cursor = self._execute(self.sql(sql), params)
            names = [d[0] for d in cursor.description]
            rows = cursor.fetchall()
            self._commit()
        except Exception as error:  # noqa: BLE001
            self._rollback_quietly()
            raise self.fail(error) from error
        return names, rows

    def select(self, filters=None, limit=None):
        """The records that pass `filters`, oldest first, as dicts."""
        where, params = (filters or Filters()).where(self.backend)
        sql = "SELECT %s FROM records%s ORDER BY started_at, id" % (
            ", ".join(schema.COLUMN_NAMES), where)
        if limit is not None:
            sql += " LIMIT %d" % int(limit)
        names, rows = self._rows(sql, params)
        return [{n: self._from_db(n, v) for n, v in zip(names, row)} for row in rows]

    def count(self):
        return self._rows("SELECT count(*) FROM records", [])[1][0][0]

    def find(self, prefix):
        """The records whose id begins with `prefix` (at most two: one is the
        answer, two say it is ambiguous)."""
        sql = "SELECT %s FROM records WHERE %s LIKE %%s ESCAPE '\\' ORDER BY id LIMIT 2" % (
            ", ".join(schema.COLUMN_NAMES), self.id_text)
        names, rows = self._rows(sql, [_like_escaped(prefix.lower()) + "%"])
        return [{n: self._from_db(n, v) for n, v in zip(names, row)} for row in rows]

    def summary(self, filters=None):
        """Per day (UTC) and station: count, good, failed, the failures by
        status and the median duration; oldest day first."""
        where, params = (filters or Filters()).where(self.backend)
        groups = {}
        for day, station, count, good, median in self._summary_rows(where, params):
            groups[(str(day), station)] = {
                "day": str(day), "station": station, "count": count, "good": int(good),
                "failed": count - int(good), "failures": {},
                "median_seconds": None if median is None else round(float(median), 3)}
        _, failures = self._rows(
            "SELECT %s, station, status, count(*) FROM records%s%s GROUP BY 1, 2, 3"
            % (self.day_of, where, (" AND " if where else " WHERE ") + "result <> 'ok'"),
            params)
        for day, station, status, count in failures:
            key = "none" if status is None else str(status)
            groups[(str(day), station)]["failures"][key] = count
        for group in groups.values():
            group["failures"] = dict(sorted(group["failures"].items(),
                                            key=lambda item: _status_order(item[0])))
        return [groups[key] for key in sorted(groups)]


def _status_order(key):
    # A status that is no number (an older record on SQLite, which keeps
    # what it is given) after the numbers.
    if key == "none":
        return (2, 0, "")
    try:
        return (0, int(key), "")
    except ValueError:
        return (1, 0, key)


def _reason(error):
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


class SqliteStore(Store):
    backend = "sqlite"
    placeholder = "?"
    id_text = "id"
    day_of = "substr(started_at, 1, 10)"

    def __init__(self, path, upto=schema.SCHEMA_VERSION):
        super().__init__(path)
        try:
            folder = os.path.dirname(path)
            if folder:
                os.makedirs(folder, exist_ok=True)
            # Transactions are begun here, not by the module.
            self.connection = sqlite3.connect(path, timeout=BUSY_SECONDS, isolation_level=None,
                                              check_same_thread=False)
            # Many writers (fleets on one station) and readers at once.
            self.connection.execute("PRAGMA journal_mode=WAL")
        except (OSError, sqlite3.Error) as error:
            raise self.fail(error) from error
        self.migrated(upto)

    def _execute(self, sql, params=()):
        cursor = self.connection.cursor()
        if sql.startswith(("INSERT", "UPDATE", "CREATE", "ALTER")) and \
                not self.connection.in_transaction:
            cursor.execute("BEGIN")
        cursor.execute(sql, params)
        return cursor

    def _begin_migration(self):
        # The write lock at once: two fleets starting together migrate in turn.
        self.connection.execute("BEGIN IMMEDIATE")

    def _commit(self):
        if self.connection.in_transaction:
            self.connection.execute("COMMIT")

    def _rollback(self):
        if self.connection.in_transaction:
            self.connection.execute("ROLLBACK")

    def _summary_rows(self, where, params):
        # SQLite has no median: each group's durations come in one text.
        _, rows = self._rows(
            "SELECT %s, station, count(*), sum(result = 'ok'), group_concat(seconds) "
            "FROM records%s GROUP BY 1, 2" % (self.day_of, where), params)
        for day, station, count, good, durations in rows:
            median = statistics.median(float(d) for d in durations.split(",")) \
                if durations else None
            yield day, station, count, good, median


class PostgresStore(Store):
    backend = "postgresql"
    id_text = "id::text"
    day_of = "(started_at AT TIME ZONE 'UTC')::date"

    def __init__(self, url, upto=schema.SCHEMA_VERSION):
        super().__init__(url)
        try:
            import psycopg
        except ImportError as error:
            raise RecordsError("%s: python3-psycopg is not installed" % shown_target(url)) \
                from error
        try:
            self.connection = psycopg.connect(url, connect_timeout=CONNECT_SECONDS,
                                              application_name="tkw-records")
        except psycopg.Error as error:
            raise self.fail(error) from error
        self.migrated(upto)

    def _execute(self, sql, params=()):
        cursor = self.connection.cursor()
        cursor.execute(sql, params if params else None)
        return cursor

    def _begin_migration(self):
        self._execute("SELECT pg_advisory_xact_lock(%d)" % MIGRATION_LOCK)

    def _summary_rows(self, where, params):
        _, rows = self._rows(
            "SELECT %s, station, count(*), count(*) FILTER (WHERE result = 'ok'), "
            "percentile_cont(0.5) WITHIN GROUP (ORDER BY seconds) FROM records%s GROUP BY 1, 2"
            % (self.day_of, where), params)
        return rows
