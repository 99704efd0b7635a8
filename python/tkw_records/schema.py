"""The records table, its version and the migrations both back ends run.

A database holds its schema's version in tkw_schema (one row). Opening a
target brings it up to SCHEMA_VERSION, one step at a time and each step in
one transaction, so that a database written by an older tkw is migrated in
place and keeps every record it has. A database newer than this program is
refused rather than written in a shape it does not know.

Each step is the statements written for its version, as they were written:
never made from COLUMNS, so that a later change of the columns cannot change
what an older step does to a database that still has to take it.
"""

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


# STEPS[n - 1] takes a database from version n - 1 to n: {back end: its
# statements}. A new version is one more entry at the end, its statements
# written out for both back ends (and its columns added to COLUMNS), with
# nothing above it changed.
STEPS = [
    # 1: the records table.
    {
        "sqlite": [
            "CREATE TABLE records (id TEXT PRIMARY KEY, station TEXT NOT NULL,"
            " device TEXT NOT NULL, device_id TEXT, usb_vendor TEXT, usb_product TEXT,"
            " usb_serial TEXT, switches TEXT, rate INTEGER, firmware_name TEXT,"
            " firmware_version TEXT, firmware_crc TEXT, modem_ident TEXT,"
            " result TEXT NOT NULL, status INTEGER, exit_code INTEGER, message TEXT,"
            " started_at TEXT NOT NULL, ended_at TEXT, seconds REAL, phases TEXT,"
            " bytes_sent INTEGER, xoff_pauses INTEGER, longest_pause_s REAL, config TEXT,"
            " config_outcome TEXT, clock TEXT, tkw_version TEXT, folder TEXT, trace TEXT,"
            " recorded_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')))",
        ],
        "postgresql": [
            "CREATE TABLE records (id uuid PRIMARY KEY, station text NOT NULL,"
            " device text NOT NULL, device_id text, usb_vendor text, usb_product text,"
            " usb_serial text, switches text, rate integer, firmware_name text,"
            " firmware_version text, firmware_crc text, modem_ident text,"
            " result text NOT NULL, status integer, exit_code integer, message text,"
            " started_at timestamptz NOT NULL, ended_at timestamptz,"
            " seconds double precision, phases text, bytes_sent integer,"
            " xoff_pauses integer, longest_pause_s double precision, config text,"
            " config_outcome text, clock text, tkw_version text, folder text, trace text,"
            " recorded_at timestamptz NOT NULL DEFAULT now())",
        ],
    },
    # 2: the operator's label and the firmware package; indexes for the
    # questions asked most (a station's day, a time range, a unit's label, a
    # device's history), the summary reading its columns from its index
    # alone, never the wide rows.
    {
        "sqlite": [
            "ALTER TABLE records ADD COLUMN label TEXT",
            "ALTER TABLE records ADD COLUMN firmware_package TEXT",
            "CREATE INDEX records_station_started ON records (station, started_at)",
            "CREATE INDEX records_summary ON records"
            " (started_at, station, result, status, seconds)",
            "CREATE INDEX records_label ON records (label)",
            "CREATE INDEX records_device ON records (device)",
        ],
        "postgresql": [
            "ALTER TABLE records ADD COLUMN label text",
            "ALTER TABLE records ADD COLUMN firmware_package text",
            "CREATE INDEX records_station_started ON records (station, started_at)",
            "CREATE INDEX records_summary ON records"
            " (started_at, station, result, status, seconds)",
            "CREATE INDEX records_label ON records (label)",
            "CREATE INDEX records_device ON records (device)",
        ],
    },
]
SCHEMA_VERSION = len(STEPS)


def migration(backend, version):
    """The statements that bring `backend` from version - 1 to `version`."""
    return list(STEPS[version - 1][backend])
