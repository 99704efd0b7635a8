"""The records table, its version and the migrations both back ends run.

A database holds its schema's version in tkw_schema (one row). Opening a
target brings it up to SCHEMA_VERSION, one step at a time and each step in
one transaction, so that a database written by an older tkw is migrated in
place and keeps every record it has. A database newer than this program is
refused rather than written in a shape it does not know.
"""

SCHEMA_VERSION = 3

# Every column of a record, in the order the exports give them: (name, kind).
# Kinds: text, int, real, time (UTC), id (a UUID). The last two differ in
# how each back end keeps them; all else is the same on both.
COLUMNS = [
    ("id", "id"),
    ("station", "text"),
    ("device", "text"),           # the path given
    ("device_id", "text"),        # its /dev/serial/by-id name
    ("usb_vendor", "text"),       # "0403"
    ("usb_product", "text"),
    ("usb_serial", "text"),       # the adapter's serial number
    ("label", "text"),            # the operator's, such as a scanned serial number
    ("slot", "text"),             # the station's slot, by its connector
    ("repeat_of", "text"),        # an earlier good flash of the label with this firmware
    ("switches", "text"),         # a JSON array
    ("rate", "int"),
    ("firmware_name", "text"),
    ("firmware_version", "text"),
    ("firmware_crc", "text"),
    ("firmware_package", "text"),
    ("modem_ident", "text"),      # the identification bytes in hexadecimal
    ("result", "text"),           # ok, failed, stopped
    ("status", "int"),
    ("exit_code", "int"),
    ("message", "text"),
    ("started_at", "time"),
    ("ended_at", "time"),
    ("seconds", "real"),
    ("phases", "text"),           # a JSON object: "stage phase" -> seconds
    ("bytes_sent", "int"),
    ("xoff_pauses", "int"),
    ("longest_pause_s", "real"),
    ("config", "text"),           # a JSON array of {command, reply}
    ("config_outcome", "text"),   # "configured 4/4", as the fleet's summary
    ("clock", "text"),
    ("tkw_version", "text"),
    ("folder", "text"),
    ("trace", "text"),
]
COLUMN_NAMES = [name for name, _ in COLUMNS]
KINDS = dict(COLUMNS)

_SQL_TYPES = {
    "sqlite": {"id": "TEXT", "text": "TEXT", "int": "INTEGER", "real": "REAL", "time": "TEXT"},
    "postgresql": {"id": "uuid", "text": "text", "int": "integer", "real": "double precision",
                   "time": "timestamptz"},
}

# What version 1 had: the columns added later are not in it.
_ADDED_IN_2 = ("label", "firmware_package")
_ADDED_IN_3 = ("slot", "repeat_of")


def _create_table(backend, columns):
    types = _SQL_TYPES[backend]
    cells = []
    for name, kind in columns:
        cell = "%s %s" % (name, types[kind])
        if name == "id":
            cell += " PRIMARY KEY"
        elif name in ("station", "device", "result", "started_at"):
            cell += " NOT NULL"
        cells.append(cell)
    recorded = ("recorded_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))"
                if backend == "sqlite" else "recorded_at timestamptz NOT NULL DEFAULT now()")
    return "CREATE TABLE records (%s, %s)" % (", ".join(cells), recorded)


def _version_1(backend):
    return [_create_table(backend, [c for c in COLUMNS
                                    if c[0] not in _ADDED_IN_2 + _ADDED_IN_3])]


def _version_2(backend):
    types = _SQL_TYPES[backend]
    steps = ["ALTER TABLE records ADD COLUMN %s %s" % (name, types[KINDS[name]])
             for name in _ADDED_IN_2]
    # The questions asked most: a station's day, a time range, a unit's
    # label, a device's history. The summary reads its columns from the
    # index alone, never the wide rows.
    steps += [
        "CREATE INDEX records_station_started ON records (station, started_at)",
        "CREATE INDEX records_summary ON records (started_at, station, result, status, seconds)",
        "CREATE INDEX records_label ON records (label)",
        "CREATE INDEX records_device ON records (device)",
    ]
    return steps


def _version_3(backend):
    types = _SQL_TYPES[backend]
    # A station's slot and the unit on it: which slot flashed what, and a
    # unit flashed twice, are asked of a day's records.
    return ["ALTER TABLE records ADD COLUMN %s %s" % (name, types[KINDS[name]])
            for name in _ADDED_IN_3] + [
        "CREATE INDEX records_station_slot ON records (station, slot, started_at)"]


# MIGRATIONS[n - 1] takes a database from version n - 1 to n.
MIGRATIONS = [_version_1, _version_2, _version_3]
assert len(MIGRATIONS) == SCHEMA_VERSION


def migration(backend, version):
    """The statements that bring `backend` from version - 1 to `version`."""
    return MIGRATIONS[version - 1](backend)
