"""Where records go: a SQLite file, or a PostgreSQL database given by a
postgresql:// URL. Both hold the same table (schema.py) and answer the same
questions; what differs between them stays in this file.

Every write is "insert, and do nothing when that id is there": a record
delivered twice (a spool entry whose deletion a crash prevented, two syncs at
once) is still one row.
"""

import contextlib
import datetime
import json
import os
import sqlite3
import statistics
import urllib.parse

from . import schema

# How long a PostgreSQL server may take to accept a connection, and a SQLite
# writer to wait for another one's lock.
CONNECT_SECONDS = 5
BUSY_SECONDS = 30
# What a delivery waits for a locked or slow database (SQLite's busy timeout,
# PostgreSQL's lock_timeout and statement_timeout) before it leaves the
# record in the spool: a fleet's downloads are over, and its last pass must
# not hold the station.
DELIVERY_SECONDS = 3
# Serialises migrations of one PostgreSQL database (any constant of ours).
MIGRATION_LOCK = 0x746B77
TIME_FORMAT = "%Y-%m-%dT%H:%M:%S.%fZ"
URL_SCHEMES = ("postgresql://", "postgres://")


class RecordsError(Exception):
    """A target that cannot be opened, read or written; the text says why."""


class RefusedError(RecordsError):
    """The database is there but refuses this record for what it holds (text
    it cannot encode, a number out of its range, a missing value): trying
    again will not help, and the target's other records need not wait."""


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


def _password_replaced(target, mask):
    """`target` with its password, in either form (user:password@,
    ?password=), shown as `mask`, or taken out altogether when `mask` is
    None. Works on text alone: a URL that cannot be read loses it too."""
    if not is_url(target):
        return target
    start = target.index("//") + 2
    end = _end_of_netloc(target)
    netloc = target[start:end]
    at = netloc.rfind("@")
    if at >= 0 and ":" in netloc[:at]:
        user = netloc[:at].split(":", 1)[0]
        netloc = user + ("" if mask is None else ":" + mask) + netloc[at:]
    rest = target[end:]
    path, mark, query = rest.partition("?")
    if mark:
        query, hash_mark, fragment = query.partition("#")
        kept = []
        for pair in query.split("&"):
            key, equals, _ = pair.partition("=")
            if equals and urllib.parse.unquote(key).lower() == "password":
                if mask is None:
                    continue
                pair = key + "=" + mask
            kept.append(pair)
        rest = path + ("?" + "&".join(kept) if any(kept) else "") + hash_mark + fragment
    return target[:start] + netloc + rest


def shown_target(target):
    """The target as messages and logs name it: a URL whose password reads
    "***", whatever its form, even when the URL cannot be read as one."""
    return _password_replaced(target, "***")


def without_password(target):
    """The target as a spool file keeps it: a URL with its password taken
    out altogether, so that libpq finds it in ~/.pgpass or PGPASSWORD, or a
    caller gives it again."""
    return _password_replaced(target, None)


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


def open_store(target, upto=schema.SCHEMA_VERSION, read_only=False, wait=None):
    """The store for `target`, its schema brought up to `upto` (an older
    version only to make an old database, as the tests do).

    read_only: for asking only. Nothing is created, migrated or switched
    (a SQLite file keeps its journal mode), no write lock is taken, and a
    database that is not tkw's records is refused, unchanged.
    wait: how long a statement may wait for a lock or run (default: as long
    as SQLite's BUSY_SECONDS, and no bound on PostgreSQL); a delivery gives
    DELIVERY_SECONDS."""
    if is_url(target):
        return PostgresStore(target, upto, read_only, wait)
    return SqliteStore(target, upto, read_only, wait)


class Store:
    backend = ""
    placeholder = "%s"

    def __init__(self, target, read_only=False):
        self.target = target
        self.read_only = read_only
        # What the questions read: the table, or for a database of an older
        # schema that reading must not migrate, the table with the columns
        # it lacks as NULL.
        self.table = "records"

    # The two back ends' own parts.
    def _execute(self, sql, params=()):
        raise NotImplementedError

    def _begin_migration(self):
        raise NotImplementedError

    def _unbounded(self):
        """A migration's steps (an index over many records) may take longer
        than a delivery's bound on a statement: the lock it waits for stays
        bounded, and a fleet's end does not wait for it."""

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

    def fail(self, error, kind=RecordsError):
        return kind("%s: %s" % (shown_target(self.target),
                                scrubbed(_reason(error), self.target)))

    def _refuses(self, error):
        """Whether `error`, raised by an insert, is the database refusing
        the record's content rather than being away or locked."""
        raise NotImplementedError

    def sql(self, text):
        return text.replace("%s", self.placeholder) if self.placeholder != "%s" else text

    # The schema.
    def version(self):
        rows = self._execute("SELECT version FROM tkw_schema").fetchall()
        return rows[0][0] if rows else 0

    def migrated(self, upto):
        """Brings the schema up to `upto` (or, read-only, checks that it can
        be read); the connection is closed when it cannot be."""
        try:
            if self.read_only:
                self.check_readable()
            else:
                self.migrate(upto)
        except RecordsError:
            self.close()
            raise

    def check_readable(self):
        """Read-only: the schema's version, checked and left as it is."""
        with self._transaction():
            tables = self._tables()
            if "tkw_schema" not in tables:
                self._commit()
                raise self._not_records()
            version = self.version()
            present = self._columns() if "records" in tables else set()
            self._commit()
        if version > schema.SCHEMA_VERSION:
            raise self._newer(version)
        if not present:
            raise RecordsError("%s: no records there" % shown_target(self.target))
        missing = [n for n in schema.COLUMN_NAMES if n not in present]
        if missing:
            self.table = "(SELECT %s FROM records) AS records" % ", ".join(
                "NULL AS %s" % n if n in missing else n for n in schema.COLUMN_NAMES)

    def _newer(self, version):
        return RecordsError("%s has records of schema version %d, newer than this tkw knows (%d)"
                            % (shown_target(self.target), version, schema.SCHEMA_VERSION))

    def _not_records(self):
        return RecordsError("%s: no records there" % shown_target(self.target))

    def migrate(self, upto):
        with self._transaction():
            self._begin_migration()
            self._execute("CREATE TABLE IF NOT EXISTS tkw_schema (version integer NOT NULL)")
            rows = self._execute("SELECT version FROM tkw_schema").fetchall()
            if not rows:
                self._execute("INSERT INTO tkw_schema (version) VALUES (0)")
            version = rows[0][0] if rows else 0
            if version > schema.SCHEMA_VERSION:
                self._rollback()
                raise self._newer(version)
            if version < upto:
                self._unbounded()
            for step in range(version + 1, upto + 1):
                for statement in schema.migration(self.backend, step):
                    self._execute(statement)
                self._execute(self.sql("UPDATE tkw_schema SET version = %s"), (step,))
            self._commit()

    @contextlib.contextmanager
    def _transaction(self):
        """A driver's error of any kind inside becomes this target's
        RecordsError, the transaction rolled back; ours pass as they are."""
        try:
            yield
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
                try:
                    values = [self._to_db(n, record.get(n)) for n in names]
                except (ValueError, TypeError, AttributeError) as error:
                    # A time that is no time: the record's own fault.
                    raise _Content(error) from error
                cursor = self._execute(statement, values)
                added += max(cursor.rowcount, 0)
            self._commit()
        except Exception as error:  # noqa: BLE001
            self._rollback_quietly()
            cause = error.cause if isinstance(error, _Content) else error
            kind = RefusedError if cause is not error or self._refuses(error) else RecordsError
            raise self.fail(cause, kind) from cause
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
        with self._transaction():
            cursor = self._execute(self.sql(sql), params)
            names = [d[0] for d in cursor.description]
            rows = cursor.fetchall()
            self._commit()
        return names, rows

    def select(self, filters=None, limit=None):
        """The records that pass `filters`, oldest first, as dicts."""
        where, params = (filters or Filters()).where(self.backend)
        sql = "SELECT %s FROM %s%s ORDER BY started_at, id" % (
            ", ".join(schema.COLUMN_NAMES), self.table, where)
        if limit is not None:
            sql += " LIMIT %d" % int(limit)
        names, rows = self._rows(sql, params)
        return [{n: self._from_db(n, v) for n, v in zip(names, row)} for row in rows]

    def count(self):
        return self._rows("SELECT count(*) FROM %s" % self.table, [])[1][0][0]

    def find(self, prefix):
        """The records whose id begins with `prefix` (at most two: one is the
        answer, two say it is ambiguous)."""
        sql = "SELECT %s FROM %s WHERE %s LIKE %%s ESCAPE '\\' ORDER BY id LIMIT 2" % (
            ", ".join(schema.COLUMN_NAMES), self.table, self.id_text)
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
            "SELECT %s, station, status, count(*) FROM %s%s%s GROUP BY 1, 2, 3"
            % (self.day_of, self.table, where,
               (" AND " if where else " WHERE ") + "result <> 'ok'"),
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


class _Content(Exception):
    """A record's value that could not even be made into a parameter."""

    def __init__(self, cause):
        super().__init__(str(cause))
        self.cause = cause


def _cannot_share(error, path):
    """Whether a read-only open failed for want of the WAL's shared-memory
    file beside the records (a folder that cannot be written, a full disk),
    not for a lock or a file that is no database."""
    code = getattr(error, "sqlite_errorcode", None)
    primary = None if code is None else code & 0xFF
    # SQLITE_READONLY, SQLITE_IOERR, SQLITE_FULL, SQLITE_CANTOPEN
    return primary in (8, 10, 13, 14) and os.path.isfile(path)


def sqlite_uri(path, immutable=False):
    """A read-only URI for the SQLite file `path`; the path escaped, since
    ?, # and % in a file name mean something in a URI."""
    return "file:%s?mode=ro%s" % (urllib.parse.quote(os.path.abspath(path), safe="/"),
                                  "&immutable=1" if immutable else "")


class SqliteStore(Store):
    backend = "sqlite"
    placeholder = "?"
    id_text = "id"
    day_of = "substr(started_at, 1, 10)"

    def __init__(self, path, upto=schema.SCHEMA_VERSION, read_only=False, wait=None):
        super().__init__(path, read_only)
        timeout = BUSY_SECONDS if wait is None else wait
        if read_only:
            self.connection = self._open_read_only(path, timeout)
            self.migrated(upto)
            return
        try:
            folder = os.path.dirname(path)
            if folder:
                os.makedirs(folder, exist_ok=True)
            # Transactions are begun here, not by the module.
            self.connection = sqlite3.connect(path, timeout=timeout, isolation_level=None,
                                              check_same_thread=False)
            # Many writers (fleets on one station) and readers at once.
            self.connection.execute("PRAGMA journal_mode=WAL")
        except (OSError, sqlite3.Error) as error:
            raise self.fail(error) from error
        self.migrated(upto)

    def _open_read_only(self, path, timeout):
        if not os.path.exists(path):
            # Asking must not leave an empty database behind a typing error.
            raise self._not_records()
        if os.path.isdir(path):
            raise RecordsError("%s: a folder, not a records file" % path)
        problem = None
        # A file in WAL mode needs its -shm beside it to be read: where it
        # cannot be made (a read-only folder, a full disk) and no writer can
        # be at work either, the file is read as it is.
        for immutable in (False, True):
            connection = None
            try:
                connection = sqlite3.connect(sqlite_uri(path, immutable), uri=True,
                                             timeout=timeout, isolation_level=None,
                                             check_same_thread=False)
                connection.execute("SELECT count(*) FROM sqlite_master").fetchall()
                return connection
            except sqlite3.Error as error:
                if connection is not None:
                    connection.close()
                problem = problem or error
                if immutable or not _cannot_share(error, path):
                    break
        raise self.fail(problem) from problem

    def _tables(self):
        return {row[0] for row in self._execute(
            "SELECT name FROM sqlite_master WHERE type = 'table'").fetchall()}

    def _columns(self):
        return {row[1] for row in self._execute("PRAGMA table_info(records)").fetchall()}

    def _newer(self, version):
        return RecordsError("%s has records of schema version %d, newer than this tkw knows (%d)"
                            % (shown_target(self.target), version, schema.SCHEMA_VERSION))

    def _not_records(self):
        if not os.path.exists(self.target):
            return RecordsError("%s: no records there" % self.target)
        # A file of another program's: said, and left as it is.
        return RecordsError("%s: not tkw's records (it has no tkw_schema table)" % self.target)

    def _refuses(self, error):
        # Locked, busy, a full disk, a file that cannot be opened: away.
        # Binding a value, or a constraint: the record's content.
        return isinstance(error, (sqlite3.IntegrityError, sqlite3.DataError,
                                  sqlite3.ProgrammingError, sqlite3.InterfaceError,
                                  ValueError, TypeError, OverflowError))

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
            "FROM %s%s GROUP BY 1, 2" % (self.day_of, self.table, where), params)
        for day, station, count, good, durations in rows:
            median = statistics.median(float(d) for d in durations.split(",")) \
                if durations else None
            yield day, station, count, good, median


class PostgresStore(Store):
    backend = "postgresql"
    id_text = "id::text"
    day_of = "(started_at AT TIME ZONE 'UTC')::date"

    def __init__(self, url, upto=schema.SCHEMA_VERSION, read_only=False, wait=None):
        super().__init__(url, read_only)
        try:
            import psycopg
        except ImportError as error:
            raise RecordsError("%s: python3-psycopg is not installed" % shown_target(url)) \
                from error
        self.psycopg = psycopg
        # Set in the session, not as the connection's options, which would
        # replace the URL's own or PGOPTIONS.
        settings = []
        if read_only:
            settings.append("default_transaction_read_only = on")
        if wait is not None:
            # A table lock or a slow server costs a delivery this long at
            # most; the record then waits in the spool.
            millis = int(wait * 1000)
            settings += ["lock_timeout = %d" % millis, "statement_timeout = %d" % millis]
        try:
            check_target(url)
            self.connection = psycopg.connect(url, connect_timeout=CONNECT_SECONDS,
                                              application_name="tkw-records")
        except RecordsError:
            raise
        except Exception as error:  # noqa: BLE001 - libpq's parser or the server
            raise self.fail(error) from error
        try:
            for setting in settings:
                self._execute("SET " + setting)
            self._commit()
        except Exception as error:  # noqa: BLE001
            self.close()
            raise self.fail(error) from error
        self.migrated(upto)

    def _execute(self, sql, params=()):
        cursor = self.connection.cursor()
        cursor.execute(sql, params if params else None)
        return cursor

    def _begin_migration(self):
        self._execute("SELECT pg_advisory_xact_lock(%d)" % MIGRATION_LOCK)

    def _unbounded(self):
        self._execute("SET LOCAL statement_timeout = 0")

    def _tables(self):
        # Of the schema the connection writes to, as the migration does.
        return {row[0] for row in self._execute(
            "SELECT table_name FROM information_schema.tables "
            "WHERE table_schema = current_schema()").fetchall()}

    def _columns(self):
        return {row[0] for row in self._execute(
            "SELECT column_name FROM information_schema.columns "
            "WHERE table_schema = current_schema() AND table_name = 'records'").fetchall()}

    def _refuses(self, error):
        errors = self.psycopg
        if isinstance(error, (errors.DataError, errors.IntegrityError)):
            return True
        if isinstance(error, errors.ProgrammingError):
            # Raised here, not by the server: a value it cannot send.
            return getattr(error, "sqlstate", None) is None
        # Text that cannot be encoded, a number too large for the wire.
        return isinstance(error, (ValueError, TypeError, OverflowError)) and \
            not isinstance(error, errors.Error)

    def _summary_rows(self, where, params):
        _, rows = self._rows(
            "SELECT %s, station, count(*), count(*) FILTER (WHERE result = 'ok'), "
            "percentile_cont(0.5) WITHIN GROUP (ORDER BY seconds) FROM %s%s GROUP BY 1, 2"
            % (self.day_of, self.table, where), params)
        return rows
