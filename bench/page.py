#!/usr/bin/python3
"""What tkw-station's page costs in a browser.

    bench/page.py BUILD_DIR [--records 100000] [--slots 32] [--seconds 240]
                            [--units 2000]

Headless Chromium through chromedriver, as the page's tests drive it.
- first load: with --records records in the station's SQLite file (ten
  stations, this one among them, a hundred days up to today), the time from
  asking for the page to each view's figures on screen (the tiles; the
  line's day; the supervisor's stations and its 14 days), the best of three;
- live: the build tree's tkw-station with --slots slots on bench/station.py's
  stand-ins for tkw, the page open on the tiles, each slot started again on
  its verdict. First --seconds at the pace of real downloads (a real
  download's event stream written at its own moments, some 42 s a unit, a
  progress event every quarter of a second): the tab's CPU (its renderer
  processes) per wall second. Then at the fast stand-in's pace (a whole
  download's events in about two seconds) until --units units: the tab's
  CPU under that stress, and its JavaScript heap (after a collection) and
  resident memory after the first tenth of the units and at the end.
"""

import argparse
import datetime
import importlib.util
import os
import shutil
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def module(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    loaded = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(loaded)
    return loaded


station_bench = module("station_bench", os.path.join(HERE, "station.py"))
records_bench = module("records_bench", os.path.join(HERE, "records.py"))

from selenium import webdriver  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

CHROMEDRIVER = "/usr/bin/chromedriver"


def browser():
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1366,900",
                     "--enable-precise-memory-info", "--js-flags=--expose-gc"):
        options.add_argument(argument)
    return webdriver.Chrome(options=options,
                            service=webdriver.chrome.service.Service(CHROMEDRIVER))


def descendants(pid):
    found, children = [], {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except OSError:
                continue
    todo = [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def renderers(driver):
    pids = []
    for pid in descendants(driver.service.process.pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if b"--type=renderer" in f.read():
                    pids.append(pid)
        except OSError:
            continue
    return pids


def tab_cpu(pids):
    total = 0.0
    for pid in pids:
        try:
            total += station_bench.cpu_seconds(pid)
        except OSError:
            pass
    return total


def heap_mib(driver):
    driver.execute_script("window.gc && window.gc()")
    return driver.execute_script("return performance.memory.usedJSHeapSize") / 2 ** 20


def until(driver, script, seconds=120):
    deadline = time.monotonic() + seconds
    while not driver.execute_script(script):
        if time.monotonic() > deadline:
            raise RuntimeError("page: waited %d s for %s" % (seconds, script))
        time.sleep(0.005)


VIEWS = [
    ("tiles", "", "return document.querySelectorAll('.tile').length > 0"),
    ("line", "#line", "return document.querySelectorAll('#line-last tbody tr').length > 0"),
    ("supervisor", "#supervisor",
     "return document.querySelectorAll('#supervisor-chart svg').length > 0"),
]


def first_loads(build, work, count):
    """Each view's first load with `count` records; seconds, best of three."""
    records_bench.T0 = datetime.datetime.now(datetime.timezone.utc).replace(
        hour=0, minute=0, second=0, microsecond=0) - datetime.timedelta(
        days=records_bench.DAYS - 1)
    made = records_bench.record_of

    def record_of(n, spread):
        # With the station's slot, which bench/records.py's records lack.
        return dict(made(n, spread), slot=str(n % 8 + 1), repeat_of=None)

    records_bench.record_of = record_of
    sys.path.insert(0, build)
    from tkw_records import store
    target = os.path.join(work, "records.sqlite")
    records_bench.fill(store, target, count)
    with store.open_store(target) as st:
        # One of the ten stations is this one, as the station names itself.
        st.connection.execute("UPDATE records SET station = ? WHERE station = 'line-00'",
                              (socket.gethostname(),))
        st._commit()
    station = station_bench.Station(build, work, 8)
    driver = browser()
    try:
        times = {}
        for name, fragment, ready in VIEWS:
            best = None
            for _ in range(3):
                driver.get("about:blank")
                t0 = time.monotonic()
                driver.get("http://127.0.0.1:%d/%s" % (station.port, fragment))
                until(driver, ready)
                took = time.monotonic() - t0
                best = took if best is None else min(best, took)
            times[name] = best
        return times
    finally:
        driver.quit()
        station.stop()


def live(build, work, slots, units, seconds):
    station = station_bench.Station(build, work, slots)
    driver = browser()
    try:
        driver.get("http://127.0.0.1:%d/" % station.port)
        until(driver, "return document.querySelectorAll('.tile').length == %d" % slots)
        pids = renderers(driver)
        # At the pace of real downloads, the slots' starts spread over one.
        station.pace("real")
        cpu0, wall0 = tab_cpu(pids), time.monotonic()
        station.run_for(seconds, slots, 42.0)
        cpu_real = (tab_cpu(pids) - cpu0) / (time.monotonic() - wall0)
        station.pace("fast")
        memory = []
        tenth = max(1, units // 10)

        def on_unit(n):
            if n == tenth or n == units:
                memory.append((heap_mib(driver), sum(station_bench.rss_mib(p) for p in pids)))

        cpu0, wall0 = tab_cpu(pids), time.monotonic()
        station.run_units(units, slots, on_unit)
        cpu_fast = (tab_cpu(pids) - cpu0) / (time.monotonic() - wall0)
        return cpu_real, cpu_fast, memory, tenth
    finally:
        driver.quit()
        station.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--records", type=int, default=100000)
    parser.add_argument("--slots", type=int, default=32)
    parser.add_argument("--units", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=240)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="tkw-page-bench-")
    try:
        os.makedirs(os.path.join(work, "load"))
        os.makedirs(os.path.join(work, "live"))
        times = first_loads(build, os.path.join(work, "load"), args.records)
        print("first load with %d records: %s" % (args.records, ", ".join(
            "%s %.3f s" % (name, seconds) for name, seconds in times.items())))
        cpu_real, cpu_fast, memory, tenth = live(build, os.path.join(work, "live"), args.slots,
                                                 args.units, args.seconds)
        print("%d tiles live at the pace of real downloads for %d s: the tab's CPU %.1f %% "
              "of a core" % (args.slots, args.seconds, cpu_real * 100))
        print("%d tiles live at the fast stand-in's pace over %d units: the tab's CPU %.1f %% "
              "of a core" % (args.slots, args.units, cpu_fast * 100))
        print("the tab's memory: JavaScript heap %.2f MiB and renderer %.1f MiB after %d "
              "units, %.2f MiB and %.1f MiB after %d"
              % (memory[0][0], memory[0][1], tenth, memory[-1][0], memory[-1][1], args.units))
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
