#!/usr/bin/env python3
"""tkw-station's page, in a real browser.

Files: the page as the station serves it (its policy, its files, nothing
that turns data into markup), without a browser.
Operator: the build tree's tkw-station with four slots on the fast clock
(one modem with a fault), headless Chromium through chromedriver: tiles from
idle through progress to a verdict, a scanned label in its record, a retry
by key, a label that is markup shown as text, the station restarted under
the page, and the page at 1366x768 and 390 pixels wide.
Supervisor: two stations recording into one real PostgreSQL server; the
supervisor view and a unit's history over both.

Screenshots go to TKW_PAGE_SHOTS (ctest: the build tree's page-shots).
"""

import datetime
import http.client
import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest
import uuid
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "station"))
sys.path.insert(0, os.path.join(HERE, "..", "records"))
import test_tkw_station as station_tests  # noqa: E402  (sets the package's path)
from test_tkw_station import Running, STAND_IN, TKW, wait_for  # noqa: E402

from tkw_records import store  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

SHOTS = os.environ.get("TKW_PAGE_SHOTS") or os.path.join(tempfile.gettempdir(), "tkw-page-shots")
CHROMEDRIVER = os.environ.get("TKW_CHROMEDRIVER", "/usr/bin/chromedriver")
# Generous: the CI machine is a busy two-core box.
WAIT = 120
ORV_CFG = os.path.join(HERE, "..", "..", "examples", "orv.cfg")
MARKUP_LABEL = "<img src=x onerror=window.__ran=1>"

# Every change a tile's texts go through, as the page made them: a text
# node once set is never changed, so each added one is a state seen, even
# when several come in one task.
WATCH_TILES = r"""
window.__seen = [];
new MutationObserver((mutations) => {
  for (const m of mutations) {
    const tile = m.target.closest && m.target.closest(".tile");
    if (!tile) continue;
    for (const node of m.addedNodes) {
      if (node.nodeType === Node.TEXT_NODE)
        window.__seen.push([tile.dataset.slot, m.target.className, node.data]);
    }
  }
}).observe(document.getElementById("tiles"), {childList: true, subtree: true});
"""


def browser():
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1366,768",
                     "--disable-extensions", "--no-first-run"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = webdriver.ChromeService(executable_path=CHROMEDRIVER) \
        if hasattr(webdriver, "ChromeService") else \
        webdriver.chrome.service.Service(executable_path=CHROMEDRIVER)
    return webdriver.Chrome(options=options, service=service)


def status_of(fault):
    """The status the simulated modem's fault ends a download with."""
    sys.path.insert(0, os.path.dirname(os.environ.get("TKW_CATALOGUE", "")))
    import tkw_catalogue
    return tkw_catalogue.FAULTS[fault]["status"]


def viewport(driver, width, height):
    """The page's own width and height, whatever the window's frame takes."""
    driver.set_window_size(width, height)
    inner = driver.execute_script("return [window.innerWidth, window.innerHeight]")
    driver.set_window_size(2 * width - inner[0], 2 * height - inner[1])


def shot(driver, name):
    os.makedirs(SHOTS, exist_ok=True)
    driver.save_screenshot(os.path.join(SHOTS, name + ".png"))


def stand_in(work):
    path = os.path.join(work, "tkw")
    with open(path, "w") as f:
        f.write("#!%s\n%s" % (sys.executable, STAND_IN))
    os.chmod(path, 0o755)
    return path


def devices(work, count, faults=None):
    """Four device files; PATH.fault names the modem's fault."""
    paths = []
    for n in range(1, count + 1):
        path = os.path.join(work, "dev%d" % n)
        open(path, "w").close()
        fault = (faults or {}).get(str(n))
        if fault:
            with open(path + ".fault", "w") as f:
                f.write(fault)
        paths.append(path)
    return paths


def slots_text(paths):
    return "".join("%d %s\n" % (n, p) for n, p in enumerate(paths, 1))


class Page(unittest.TestCase):
    """A browser on a station's page."""

    def open_page(self, station, view=""):
        self.driver = browser()
        self.addCleanup(self.driver.quit)
        viewport(self.driver, 1366, 768)
        self.driver.get("http://127.0.0.1:%d/%s" % (station.port, view))
        self.until(lambda d: d.find_elements(By.CSS_SELECTOR, ".tile"), "no tile")

    def until(self, predicate, what, seconds=WAIT):
        deadline = time.monotonic() + seconds
        while True:
            try:
                found = predicate(self.driver)
            except Exception:  # noqa: BLE001 - an element redrawn under us
                found = None
            if found:
                return found
            if time.monotonic() > deadline:
                shot(self.driver, "failed-" + self.id().split(".")[-1])
                self.fail("waited %d s for %s" % (seconds, what))
            time.sleep(0.1)

    def tile(self, slot):
        return self.driver.find_element(By.CSS_SELECTOR, '.tile[data-slot="%s"]' % slot)

    def word(self, slot):
        return self.tile(slot).find_element(By.CSS_SELECTOR, ".word").text

    def state(self, slot):
        return self.tile(slot).get_attribute("data-state")

    def give_token(self, token):
        """The dialog the first change opens, answered."""
        field = self.until(lambda d: d.find_element(By.ID, "token-field").is_displayed() and
                           d.find_element(By.ID, "token-field"), "the token dialog")
        field.send_keys(token + Keys.ENTER)
        self.until(lambda d: not d.find_element(By.ID, "token-dialog").is_displayed(),
                   "the dialog to close")

    def scan(self, label):
        field = self.driver.find_element(By.ID, "scan-field")
        field.click()
        field.send_keys(label + Keys.ENTER)

    def keys(self, keys):
        """Keys to the page, outside the scan field."""
        self.driver.find_element(By.ID, "station").click()
        self.driver.execute_script("document.activeElement.blur()")
        ActionChains(self.driver).send_keys(keys).perform()

    def errors(self):
        return [e for e in self.driver.get_log("browser") if e.get("level") == "SEVERE"]


# ------------------------------------------------------------- files


class Files(unittest.TestCase):
    """The page as the station serves it, with the fake supervisor of the
    station's own tests."""

    def setUp(self):
        st, _, _ = station_tests.make_station(names=("1", "2"))
        self.served = station_tests.Served(st)
        self.addCleanup(self.served.close)

    def test_page_and_its_policy(self):
        status, kind, data = self.served.request("GET", "/", token=None)
        self.assertEqual((status, kind.split(";")[0]), (200, "text/html"))
        self.assertIn(b'src="/page/app.js"', data)
        for path, kind in (("/page/app.js", "text/javascript"), ("/page/page.css", "text/css"),
                           ("/favicon.ico", "image/svg+xml"), ("/page/nothing.js",
                                                                "application/json"),
                           ("/page/..%2Fweb.py", "application/json"),
                           ("/nothing", "application/json"),
                           ("/api/slots", "application/json")):
            with self.subTest(path=path):
                conn = http.client.HTTPConnection("127.0.0.1", self.served.port,
                                                                timeout=60)
                conn.request("GET", path, headers={"Host": "127.0.0.1:%d" % self.served.port})
                response = conn.getresponse()
                response.read()
                conn.close()
                self.assertEqual(response.getheader("Content-Type").split(";")[0], kind)
                self.assertEqual(response.getheader("X-Content-Type-Options"), "nosniff")
                policy = response.getheader("Content-Security-Policy")
                self.assertIn("default-src 'none'", policy)
                self.assertNotIn("unsafe", policy)
                if kind == "application/json" and path != "/api/slots":
                    self.assertEqual(response.status, 404)
        # The calls that read the records answer, without records, that
        # there are none (the fake station has none).
        status, kind, data = self.served.request("GET", "/api/line", token=None)
        self.assertEqual((status, b"no records" in data), (503, True))

    def test_no_script_turns_text_into_markup(self):
        folder = os.path.join(os.path.dirname(os.path.realpath(station_tests.STATION)),
                              "tkw_station", "page")
        for name in sorted(os.listdir(folder)):
            if name.endswith((".js", ".html")):
                with self.subTest(name=name), open(os.path.join(folder, name)) as f:
                    text = f.read()
                    self.assertIsNone(re.search(r"innerHTML|outerHTML|insertAdjacentHTML|"
                                                r"document\.write|eval\(|new Function|"
                                                r"<script>|\son[a-z]+=|style=", text))


# ------------------------------------------------------------- operator


class Operator(Page):
    def setUp(self):
        if not TKW:
            self.fail("set TKW_BINARY (ctest does)")
        self.work = tempfile.mkdtemp(prefix="tkw-page-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_tiles_scanner_retry_markup_and_a_restart(self):
        paths = devices(self.work, 4, faults={"3": "bad-crc"})
        tkw = stand_in(self.work)
        station = Running(self, self.work, slots_text(paths), tkw=tkw)
        self.open_page(station)
        self.assertEqual([self.word(n) for n in "1234"], ["READY"] * 4)
        self.driver.execute_script(WATCH_TILES)

        # A label scanned starts the next idle slot; the change asks for the
        # token once. The others by key: a digit chooses, Enter starts.
        self.scan("SN-0001")
        self.give_token(station.token)
        self.until(lambda d: self.state("1") != "idle", "slot 1 to start")
        for n in "234":
            self.keys(n)
            self.until(lambda d, n=n: "chosen" in self.tile(n).get_attribute("class"),
                       "slot %s chosen" % n)
            self.keys(Keys.ENTER)
            self.until(lambda d, n=n: self.state(n) != "idle", "slot %s to start" % n)
        verdicts = self.until(lambda d: all(self.state(n) in ("ok", "failed") for n in "1234")
                              and [self.word(n) for n in "1234"], "four verdicts")
        bad_crc = status_of("bad-crc")
        self.assertEqual(verdicts, ["OK", "OK", "FAILED %d" % bad_crc, "OK"])
        for n, kind in zip("1234", ("ok", "ok", "failed", "ok")):
            tile = self.tile(n)
            self.assertIn(kind, tile.get_attribute("class").split())
            # The word's shape beside it.
            self.assertTrue(tile.find_elements(By.CSS_SELECTOR, ".verdict svg.shape path, "
                                                                ".verdict svg.shape circle"))
        self.assertIn("ERROR(%d)" % bad_crc, self.tile("3").find_element(
            By.CSS_SELECTOR, ".message").text)
        # Each tile went from idle through its progress to its verdict.
        seen = self.driver.execute_script("return window.__seen")
        for n, final in zip("1234", verdicts):
            words = [t for s, c, t in seen if s == n and c == "word"]
            percents = [t for s, c, t in seen if s == n and c == "percent"]
            shown = [w for i, w in enumerate(words) if i == 0 or words[i - 1] != w]
            self.assertEqual(shown[1:] if shown[0] == "READY" else shown,
                             ["FLASHING", final], words)
            # Somewhere between its start and its end.
            self.assertTrue(any(0 < int(p.split()[0]) < 100 for p in percents if p), percents)
        shot(self.driver, "operator-1366x768")

        # R retries the failed slot, the modem reseated.
        os.remove(paths[2] + ".fault")
        self.keys("r")
        self.until(lambda d: self.word("3") == "OK", "slot 3 retried")
        self.assertEqual(self.tile("3").find_element(By.CSS_SELECTOR, ".label").text,
                         "no label")

        # A label that is markup stays text, in the tile and in the line's
        # table, and runs nothing.
        self.scan(MARKUP_LABEL)
        self.until(lambda d: self.tile("1").find_element(By.CSS_SELECTOR, ".label").text ==
                   MARKUP_LABEL and self.state("1") == "ok", "the markup label's verdict")
        # Every record holds the label its slot was given.
        def records():
            return station_tests.records_of(station.records)

        self.assertTrue(wait_for(lambda: len(records()) == 6, WAIT))
        self.assertEqual(sorted((r["slot"], r["label"], r["result"]) for r in records()), sorted([
            ("1", "SN-0001", "ok"), ("2", None, "ok"), ("3", None, "failed"), ("3", None, "ok"),
            ("4", None, "ok"), ("1", MARKUP_LABEL, "ok")]))

        # The line's day shows it as text too.
        self.driver.get("http://127.0.0.1:%d/#line" % station.port)
        self.until(lambda d: MARKUP_LABEL in d.find_element(By.ID, "line-last").text,
                   "the line's last units")
        self.assertEqual(self.driver.find_element(By.ID, "line-count").text, "6")
        self.assertEqual(self.driver.find_element(By.ID, "line-failed").text, "1")
        self.assertIn("bad", self.driver.find_element(By.ID, "line-failures").text.lower())
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "img"), [])
        self.assertIsNone(self.driver.execute_script("return window.__ran"))
        self.assertEqual(self.errors(), [])
        shot(self.driver, "line-1366x768")

        # The station restarted under the page: the banner while it is away,
        # then its new state without a reload.
        self.driver.get("http://127.0.0.1:%d/" % station.port)
        self.until(lambda d: self.word("1") == "OK", "the page again")
        self.driver.execute_script("window.__same_page = 1")
        self.assertEqual(station.terminate(), 0)
        self.until(lambda d: d.find_element(By.ID, "banner").is_displayed(), "the banner")
        with mock.patch.object(station_tests, "free_port", return_value=station.port):
            station = Running(self, self.work, slots_text(paths), tkw=tkw)
        self.until(lambda d: not d.find_element(By.ID, "banner").is_displayed(),
                   "the banner gone")
        self.until(lambda d: [self.word(n) for n in "1234"] == ["READY"] * 4,
                   "the new station's slots")
        status, _ = station.call("POST", "/api/slots/2/start", {"label": "SN-AFTER"})
        self.assertEqual(status, 202)
        self.until(lambda d: self.word("2") == "OK" and self.tile("2").find_element(
            By.CSS_SELECTOR, ".label").text == "SN-AFTER", "a start after the restart")
        self.assertEqual(self.driver.execute_script("return window.__same_page"), 1)

        # A phone: one column, nothing wider than the screen.
        viewport(self.driver, 390, 844)
        self.until(lambda d: d.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth"),
            "the page within 390 pixels")
        left = {self.tile(n).rect["x"] for n in "1234"}
        self.assertEqual(len(left), 1, left)
        shot(self.driver, "operator-390")
        self.assertEqual(station.terminate(), 0)


# ------------------------------------------------------------- supervisor


class Supervisor(Page):
    def setUp(self):
        if not TKW:
            self.fail("set TKW_BINARY (ctest does)")
        import pg_cluster
        self.cluster = pg_cluster.Cluster()
        self.addCleanup(self.cluster.remove)
        self.url = self.cluster.database("page")
        self.work = tempfile.mkdtemp(prefix="tkw-page-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def station(self, name, faults):
        work = os.path.join(self.work, name)
        os.makedirs(work)
        paths = devices(work, 4, faults)
        # orv.cfg asks the modem ATI: its reply is in each unit's history.
        return Running(self, work, slots_text(paths), "--records=" + self.url,
                       "--station=" + name, "--config=" + ORV_CFG, tkw=stand_in(work))

    def test_two_stations_in_postgresql(self):
        a = self.station("line-a", {"2": "bad-crc"})
        b = self.station("line-b", {})
        for st, labels in ((a, ("U-1", "U-2", "U-3", "U-4")), (b, ("U-1", "U-5", "U-6", None))):
            for n, label in enumerate(labels, 1):
                status, _ = st.call("POST", "/api/slots/%d/start" % n,
                                    {"label": label} if label else {})
                self.assertEqual(status, 202)
        for st in (a, b):
            st.settled()

        import psycopg
        def recorded():
            with psycopg.connect(self.url) as db:
                return db.execute("SELECT count(*) FROM records").fetchone()[0]
        self.assertTrue(wait_for(lambda: recorded() == 8, WAIT))

        # The days before, as two stations recorded them: count and good
        # per day; day 5 had no unit.
        today = datetime.datetime.now(datetime.timezone.utc).replace(
            hour=12, minute=0, second=0, microsecond=0)
        history = {n: (10 + n, 10 + n - n % 4) for n in range(1, 14) if n != 5}
        earlier = []
        for days_ago, (count, good) in history.items():
            for i in range(count):
                earlier.append({
                    # line-b's units all good: it has no failure to show.
                    "id": str(uuid.uuid4()),
                    "station": "line-%s" % ("a" if i >= good else "ab"[i % 2]),
                    "device": "/dev/earlier", "label": "E-%d-%d" % (days_ago, i),
                    "result": "ok" if i < good else "failed", "status": 20 if i < good else 25,
                    "started_at": store.utc_text(today - datetime.timedelta(days=days_ago,
                                                                            minutes=i))})
        with store.open_store(self.url) as st:
            st.insert(earlier)

        self.open_page(a, "#supervisor")
        rows = self.until(lambda d: len(d.find_elements(
            By.CSS_SELECTOR, "#supervisor-stations tbody tr")) == 2 and d.find_elements(
            By.CSS_SELECTOR, "#supervisor-stations tbody tr"), "two stations")
        cells = [[c.text for c in r.find_elements(By.TAG_NAME, "td")] for r in rows]
        self.assertEqual([c[:3] for c in cells], [["line-a", "4", "75 %"],
                                                  ["line-b", "4", "100 %"]])
        bad_crc = status_of("bad-crc")
        self.assertIn("slot 2", cells[0][3])
        self.assertIn("U-2", cells[0][3])
        self.assertIn("status %d" % bad_crc, cells[0][3])
        self.assertEqual(cells[1][3], "none")
        self.assertTrue(all(c[4] not in ("", "–") for c in cells))
        # Today's bar: 7 good of 8, drawn by the page.
        bars = self.driver.find_elements(By.CSS_SELECTOR, "#supervisor-chart svg rect.day")
        titles = [b.get_attribute("textContent") for b in bars]
        # Today's: 7 good of 8; the days before as they were recorded, and
        # none for the day with no unit.
        self.assertEqual(len(bars), 13, titles)
        self.assertTrue(titles[-1].endswith(": 87.5 % of 8"), titles)
        for days_ago, (count, good) in history.items():
            day = (today - datetime.timedelta(days=days_ago)).date().isoformat()
            self.assertIn("%s: %g %% of %d" % (day, round(100.0 * good / count, 1), count),
                          titles)
        self.assertEqual(len(self.driver.find_elements(
            By.CSS_SELECTOR, "#supervisor-chart svg text.count")), 14)
        shot(self.driver, "supervisor-1366x768")

        # A unit's history: both stations' records of it.
        self.driver.find_element(By.ID, "nav-unit").click()
        field = self.driver.find_element(By.ID, "unit-field")
        field.send_keys("U-1" + Keys.ENTER)
        rows = self.until(lambda d: len(d.find_elements(
            By.CSS_SELECTOR, "#unit-records tbody tr")) == 2 and d.find_elements(
            By.CSS_SELECTOR, "#unit-records tbody tr"), "the unit's two records")
        self.assertEqual(sorted(r.find_elements(By.TAG_NAME, "td")[1].text for r in rows),
                         ["line-a", "line-b"])
        self.assertIn("on every station", self.driver.find_element(By.ID, "unit-said").text)
        with psycopg.connect(self.url) as db:
            configs = [json.loads(c) for (c,) in db.execute(
                "SELECT config FROM records WHERE label = 'U-1'").fetchall()]
        # The reply's lines, one under the other.
        ati = "\n".join([e["reply"] for e in configs[0] if e["command"] == "ATI"][0])
        self.assertTrue(ati.strip())
        for row in rows:
            self.assertEqual(row.find_element(By.TAG_NAME, "pre").get_attribute("textContent"),
                             ati)
        self.assertEqual(self.errors(), [])
        for st in (a, b):
            self.assertEqual(st.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
