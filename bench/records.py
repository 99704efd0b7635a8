#!/usr/bin/python3
"""What records cost, on a SQLite file and on a PostgreSQL server (a
throw-away cluster, as the tests start one).

    bench/records.py BUILD_DIR [--records N]

The server syncs its commits to disk, as the SQLite file does. Per back end:
- writing one download's record as tkw-fleet does: spooled (a file written
  aside, synced and renamed), then delivered (inserted, the file removed);
  the mean of 200;
- with N records (default 100,000: ten stations, a hundred days), the two
  questions asked most: one station's day (tkw-records list --station
  --since --until) and the summary per day and station, each the best of
  five, both in the process and as a whole tkw-records run.
"""

import argparse
import contextlib
import datetime
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "records"))
import pg_cluster  # noqa: E402

WRITES = 200
STATIONS = 10
DAYS = 100
RUNS = 5
T0 = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)


def record_of(n, spread):
    """The n-th of `spread` records: a day and a station each, one in
    twenty a failure."""
    station, rest = n % STATIONS, n // STATIONS
    day, within = rest % DAYS, rest // DAYS
    per_day = max(1, spread // (STATIONS * DAYS))
    started = T0 + datetime.timedelta(days=day, seconds=within * 86400 // per_day)
    good = n % 20 != 0
    seconds = 36.0 + (n * 37) % 100 / 10
    return {
        "id": "%08x-%04x-4000-8000-%012x" % (n, n % 65536, n),
        "station": "line-%02d" % station, "device": "/dev/ttyUSB%d" % (n % 16),
        "device_id": "/dev/serial/by-id/usb-FTDI_A%05d-if00-port0" % (n % 16),
        "usb_vendor": "0403", "usb_product": "6001", "usb_serial": "A%05d" % (n % 16),
        "label": "SN-%07d" % n, "switches": json.dumps(["/q", "/b=11", "/p"]), "rate": 115200,
        "firmware_name": "ORVANE", "firmware_version": "2.31", "firmware_crc": "0x1A2B",
        "firmware_package": "built-in", "modem_ident": "05 0D 00 0A",
        "result": "ok" if good else "failed", "status": 20 if good else 25,
        "exit_code": 0 if good else 25,
        "message": "Modem reports successful download!" if good else
        "ERROR(25) Modem reports bad CRC",
        "started_at": started.strftime("%Y-%m-%dT%H:%M:%S.%fZ"),
        "ended_at": (started + datetime.timedelta(seconds=seconds)).strftime(
            "%Y-%m-%dT%H:%M:%S.%fZ"),
        "seconds": seconds,
        "phases": json.dumps({"loader looking": 0.177, "code image": 30.5}),
        "bytes_sent": 323393, "xoff_pauses": 3, "longest_pause_s": 0.05,
        "config": json.dumps([{"command": "ATI", "reply": ["ORVANE MODEM FIRMWARE V2.31",
                                                           "OK"]}]),
        "config_outcome": "configured 1/1", "clock": "real", "tkw_version": "1.0.0",
        "folder": "/srv/line/%d" % n, "trace": None}


def fill(store, target, count):
    """`count` records in batches, as fast as the back end takes them."""
    from tkw_records import schema
    names = schema.COLUMN_NAMES
    with store.open_store(target) as st:
        statement = st.sql("INSERT INTO records (%s) VALUES (%s) ON CONFLICT (id) DO NOTHING" %
                           (", ".join(names), ", ".join(["%s"] * len(names))))
        batch = 5000
        for first in range(0, count, batch):
            rows = [[st._to_db(n, r[n]) for n in names]
                    for r in (record_of(i, count) for i in range(first, min(count, first + batch)))]
            if st.backend == "sqlite":
                st.connection.execute("BEGIN")
                st.connection.executemany(statement, rows)
            else:
                with st.connection.cursor() as cursor:
                    cursor.executemany(statement, rows)
            st._commit()
        if st.backend == "postgresql":
            # As autovacuum leaves a table that has stopped growing: the
            # summary's index-only scan needs its visibility map.
            st._commit()
            st.connection.autocommit = True
            st.connection.execute("VACUUM ANALYZE records")
            st.connection.autocommit = False
        return st.count()


def write_cost(spool, target, folder):
    """Seconds per record: spooling it, and delivering it."""
    box = spool.Spool(os.path.join(folder, "spool"))
    delivery = spool.Delivery(box)
    spooled = delivered = 0.0
    try:
        for n in range(WRITES):
            rec = record_of(10_000_000 + n, 1)
            began = time.perf_counter()
            box.put_record(target, rec)
            middle = time.perf_counter()
            done, waiting = delivery.run(target)
            ended = time.perf_counter()
            assert (done, waiting) == (1, 0), (done, waiting, delivery.problems)
            spooled += middle - began
            delivered += ended - middle
    finally:
        delivery.close()
    return spooled / WRITES, delivered / WRITES


def best(action):
    times = []
    for _ in range(RUNS):
        began = time.perf_counter()
        action()
        times.append(time.perf_counter() - began)
    return min(times)


def asked(command, args):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        code = command.main(args)
    assert code == 0, args
    return out.getvalue()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--records", type=int, default=100_000)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    sys.path.insert(0, build)
    from tkw_records import command, spool, store
    program = os.path.join(build, "tkw-records")

    folder = tempfile.mkdtemp(prefix="tkw-bench-records-")
    cluster = pg_cluster.Cluster(durable=True)
    rows = []
    try:
        targets = [("SQLite", os.path.join(folder, "records.sqlite")),
                   ("PostgreSQL", cluster.database("bench"))]
        for name, target in targets:
            # Into a database of its own: the questions' records stay as made.
            writes = (os.path.join(folder, "writes.sqlite") if name == "SQLite"
                      else cluster.database("writes"))
            spooled, delivered = write_cost(spool, writes, os.path.join(folder, name))
            began = time.perf_counter()
            total = fill(store, target, args.records)
            filled = time.perf_counter() - began
            day = ["--records", target, "list", "--station", "line-03", "--since", "2024-02-15",
                   "--until", "2024-02-15"]
            summary = ["--records", target, "summary"]
            listed = asked(command, day).count("\n") - 1
            groups = asked(command, summary).count("\n") - 1
            day_in = best(lambda: asked(command, day))
            summary_in = best(lambda: asked(command, summary))
            env = dict(os.environ, XDG_DATA_HOME=folder, HOME=folder)
            day_run = best(lambda: subprocess.run([program] + day, env=env, check=True,
                                                  stdout=subprocess.DEVNULL))
            summary_run = best(lambda: subprocess.run([program] + summary, env=env, check=True,
                                                      stdout=subprocess.DEVNULL))
            rows.append((name, spooled, delivered, total, filled, listed, day_in, day_run,
                         groups, summary_in, summary_run))
    finally:
        cluster.remove()
        shutil.rmtree(folder, ignore_errors=True)

    print("| back end | spool one record (ms) | deliver one (ms) | records | "
          "one station's day: rows, in process / whole run (s) | "
          "summary: groups, in process / whole run (s) |")
    print("|---|---|---|---|---|---|")
    for (name, spooled, delivered, total, filled, listed, day_in, day_run, groups,
         summary_in, summary_run) in rows:
        print("| %s | %.2f | %.2f | %d (filled in %.1f s) | %d, %.3f / %.3f | %d, %.3f / %.3f |"
              % (name, spooled * 1e3, delivered * 1e3, total, filled, listed, day_in, day_run,
                 groups, summary_in, summary_run))


if __name__ == "__main__":
    main()
