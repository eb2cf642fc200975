"""The HTML page of accesslog-report, as a person sees it: the installed
command writes the page in a subprocess, headless Chromium opens the file, and
the tests read what the page shows (summary cards, chart bars, table cells)
and compare it with the command's --json output for the same log.

The browser tests need chromium and chromedriver (Debian's packages) and
selenium; without them they are skipped, except when CI is set in the
environment, where a missing browser fails the run.
"""
import contextlib
import datetime as dt
import html
import io
import json
import os
import re
import shutil
import subprocess
import sys
import time
from html.parser import HTMLParser
from pathlib import Path

import pytest

from conftest import DATA, line
from qqwry_fixture import Range, write_qqwry
import reference_scan

with contextlib.redirect_stdout(io.StringIO()):
    import accesslog

from accesslog_report import cli, html_page, render

SCRIPT = Path(sys.executable).with_name("accesslog-report")
REAL_LOG = DATA / "elastic-examples" / "apache_logs"
FLAG = "__pwned"
FIRST_ROWS = 100  # rows of a table that the page shows before "Show all"


def run(*args, stdin=None):
    assert SCRIPT.exists(), f"console script not installed next to {sys.executable}"
    env = dict(os.environ, LC_ALL="C.UTF-8")
    env.pop("PYTHONIOENCODING", None)
    # (Without input: standard input is not a pipe, so that no LOG means the sample.)
    feed = dict(input=stdin) if stdin is not None else dict(stdin=subprocess.DEVNULL)
    proc = subprocess.run([str(SCRIPT), *args], capture_output=True, env=env, timeout=300,
                          **feed)
    return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")


def as_json(*args):
    status, out, err = run(*args, "--json")
    assert (status, err) == (0, ""), err
    return json.loads(out)


def shown(text):
    """A text from the log as the page shows it: the text report's rule (what is
    not printable as an escape)."""
    return render.clean(text)


# --- the time view in plain Python -------------------------------------------

def module_has_timeline():
    log = accesslog.AccessLog("t", files=[line()])
    log.timeline = {}
    log.ngx()
    return bool(log.timeline)


def hours_of(path, paths=False, search=None):
    """Counted lines per hour ("YYYY-MM-DD HH") and status class [other, 3xx,
    4xx, 5xx], through the plain-Python statement of the scan, line by line."""
    p = accesslog.AccessLog("p", files=[""]).p
    scan = reference_scan.ngx_path if paths else reference_scan.ngx
    out = {}
    with open(path, encoding="utf-8", newline=None) as f:
        for text in f:
            records = {}
            scan([text], p, records, search)
            if not records:
                continue
            (rec,) = records.values()
            cls = 3 if rec["5xx"] else 2 if rec["4xx"] else 1 if rec["3xx"] else 0
            out.setdefault(rec["lasttime"][:13], [0, 0, 0, 0])[cls] += 1
    return out


def every_hour(timeline):
    """[(hour, counts)] from the first hour to the last, 0s where no line is."""
    hours = {dt.datetime.strptime(k, "%Y-%m-%d %H"): v for k, v in timeline.items()}
    first, last = min(hours), max(hours)
    out = []
    while first <= last:
        out.append((first.strftime("%Y-%m-%d %H:00"), hours.get(first, [0, 0, 0, 0])))
        first += dt.timedelta(hours=1)
    return out


# --- logs --------------------------------------------------------------------

PAYLOADS = [
    f'<img src=x onerror="window.{FLAG}=1">',
    f"</script><script>window.{FLAG}=1</script>",
    f"'\"><svg onload=window.{FLAG}=1>",
    f"javascript:window.{FLAG}=1",
    f"<!--<script>window.{FLAG}=1//-->",
    f"\u2028\u2029</SCRIPT ><script>window.{FLAG}=1</script>",
    f"{{{{7*7}}}}${{window.{FLAG}=1}}",
]


def hostile_lines():
    """Lines whose paths, agents and referers try to become markup or script:
    quotes, closing tags, event handlers, javascript: URLs, line separators,
    control characters, an 8 KB agent."""
    out = []
    second = 0

    def when():
        nonlocal second
        second += 7
        return f"07/Dec/2026:{3 + second // 3600:02d}:{second // 60 % 60:02d}:{second % 60:02d} +0000"

    for i, payload in enumerate(PAYLOADS):
        target = "/" + payload.replace(" ", "%20").replace('"', "%22")
        for _ in range(3):  # three requests: the address is listed with the path
            out.append(line(f"10.6.6.{i}", when(), f"GET {target} HTTP/1.1",
                            ("200", "302", "404", "503")[i % 4], "77",
                            refer=f"javascript:window.{FLAG}=1", agent=payload))
    out.append(line("10.6.7.1", when(), "GET /ctl HTTP/1.1", "200", "1",
                    agent="evil\x1b[2J\x1b]0;title\x07agent\x00\x7f\x85end"))
    out.append(line("10.6.7.2", when(), "POST /long HTTP/1.1", "500", "8",
                    agent=(PAYLOADS[0] + "A" * 64) * 110))
    out.append(line("10.6.7.3", when(), f"GET /x?<b>{FLAG}</b> HTTP/1.1", "200", "1",
                    agent="\ufeff\u202e\u0000zero-width\u200b"))
    out.append(line("2001:db8::6", when(), "GET /<x> HTTP/1.1", "200", "5", agent="-"))
    out.append("not a log line <script>window.__pwned=1</script>")
    return out


@pytest.fixture(scope="module")
def logs(tmp_path_factory):
    d = tmp_path_factory.mktemp("logs")
    # A log whose file name itself is hostile (and holds a byte that is not UTF-8).
    hostile = d / os.fsdecode(f"<img src=x onerror=window.{FLAG}=1>'\"é".encode() + b"\xff.log")
    hostile.write_text("\n".join(hostile_lines()) + "\n", encoding="utf-8")
    db = write_qqwry(d / "qqwry.dat", [
        Range("10.6.6.0", "10.6.6.255", f"<img src=x onerror=window.{FLAG}=1>", "</script>"),
        Range("10.6.7.0", "10.6.7.255", "局域网", "对方和您在同一内部网"),
    ])
    spans = []
    for h in range(30):  # ten days: one bar per day
        spans.append(line("10.1.1.1", f"{1 + h // 3:02d}/Dec/2026:{h % 24:02d}:00:00 +0000"))
    long_span = d / "ten_days.log"
    long_span.write_text("\n".join(spans) + "\n")
    return {"sample": cli.sample_log(), "real": str(REAL_LOG), "hostile": str(hostile),
            "db": str(db), "ten_days": str(long_span), "dir": d}


# How each page is made: the log and the options.
PAGES = {
    "sample": lambda logs: ([], cli.sample_log()),
    "real": lambda logs: ([logs["real"]], logs["real"]),
    "hostile": lambda logs: ([logs["hostile"], "--qqwry", logs["db"]], logs["hostile"]),
}


# --- the browser ---------------------------------------------------------------

def _missing(why):
    if os.environ.get("CI"):
        pytest.fail(f"browser tests cannot run in CI: {why}")
    pytest.skip(why)


@pytest.fixture(scope="module")
def browser():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        _missing("selenium is not installed")
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = shutil.which("chromedriver")
    if not chromium or not driver_path:
        _missing("chromium or chromedriver is not installed")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,1800", "--hide-scrollbars"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser is not the program under test: it runs without the
    # sanitizer runtime that a sanitizer build preloads into the tests.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    driver = webdriver.Chrome(options=options, service=Service(driver_path, env=env))
    driver.set_page_load_timeout(300)  # (a loaded machine under the sanitizers is slow)
    yield driver
    driver.quit()


def report(request, text):
    """A line for the person running the tests, shown even when output is captured."""
    capture = request.config.pluginmanager.get_plugin("capturemanager")
    with capture.global_and_fixture_disabled() if capture else contextlib.nullcontext():
        print(text, flush=True)


def open_page(browser, page, request=None):
    """Loads the page file; returns how long the page took to be ready (s)."""
    browser.get_log("browser")  # drop what earlier pages logged
    started = time.perf_counter()
    browser.get(Path(page).as_uri())
    # (However slow the machine: the readiness is checked, its time only reported.)
    deadline = started + 180
    while time.perf_counter() < deadline:
        if browser.execute_script("return window.accesslogReportReady === true"):
            break
        time.sleep(0.01)
    took = time.perf_counter() - started
    assert browser.execute_script("return window.accesslogReportReady === true")
    if request is not None:
        ready, loaded = browser.execute_script(
            "var t = performance.timing; return [window.accesslogReportReadyAt,"
            " t.loadEventEnd - t.navigationStart];")
        report(request, f"{Path(page).name}: {os.path.getsize(page):,} bytes; in Chromium "
                        f"the tables are filled {ready:.0f} ms after navigation, the load "
                        f"event comes at {loaded:.0f} ms ({took:.3f} s with the driver)")
    return took


def console_problems(browser):
    return [e for e in browser.get_log("browser") if e.get("level") in ("SEVERE", "WARNING")]


def cards(browser):
    return browser.execute_script(
        "var out = {}; document.querySelectorAll('.card').forEach(function (c) {"
        " out[c.id.slice(5)] = c.querySelector('.card-value').textContent; }); return out;")


def rows(browser, name):
    return browser.execute_script(
        "return Array.from(document.querySelectorAll('#' + arguments[0] + '-table tbody tr'))"
        ".map(function (tr) { return Array.from(tr.cells).map(function (td) {"
        " return td.textContent; }); });", name)


def headers(browser, name):
    return browser.execute_script(
        "return Array.from(document.querySelectorAll('#' + arguments[0] + '-table th'))"
        ".map(function (th) { return th.textContent; });", name)


def click_header(browser, name, title):
    from selenium.webdriver.common.by import By
    for th in browser.find_elements(By.CSS_SELECTOR, f"#{name}-table th"):
        if th.text == title or th.text.rstrip(" ▲▼") == title:
            th.find_element(By.TAG_NAME, "button").click()
            return th.get_attribute("aria-sort")
    raise AssertionError(f"no column {title!r} in {name}")


def bars(browser):
    return browser.execute_script(
        "return Array.from(document.querySelectorAll('#chart g.bar')).map(function (g) {"
        " return [g.getAttribute('data-label'), g.getAttribute('data-counts').split(',')"
        ".map(Number), g.getBoundingClientRect().height > 0]; });")


def screenshot(browser, path):
    """A screenshot of the whole page (the window grown to the page's height)."""
    height = browser.execute_script("return document.documentElement.scrollHeight")
    browser.set_window_size(1400, min(max(height, 800), 6000))
    browser.save_screenshot(str(path))
    browser.set_window_size(1400, 1800)
    assert path.stat().st_size > 10_000


# --- what the page must show, from the --json output -----------------------

def address_cells(doc, lists=False):
    locations = doc.get("locations")
    out = []
    for rank, (ip, rec) in enumerate(doc["result"], 1):
        row = [f"{rank:,}", shown(ip) if ip else "(empty)"]
        if lists:
            row.append(rec.get("msg") or "")
        if locations is not None:
            row.append(shown(locations.get(ip) or "-"))
        row += [f"{rec[k]:,}" for k in ("qts", "post", "3xx", "4xx", "5xx")]
        row += [rec["body_bytes2"], rec["lasttime"], shown(rec["ua"] or "-")]
        out.append(row)
    return out


def path_cells(doc, locations=None):
    out = []
    for rank, (path, rec) in enumerate(doc["result"], 1):
        frequent = []
        for ip, n in rec["ips"][:20]:
            where = (locations or {}).get(ip)
            frequent.append(f"{ip} ({n:,}{', ' + where if where else ''})")
        if len(rec["ips"]) > 20:
            frequent.append(f"and {len(rec['ips']) - 20:,} more")
        out.append([f"{rank:,}", shown(path) if path else "/"]
                   + [f"{rec[k]:,}" for k in ("qts", "post", "3xx", "4xx", "5xx")]
                   + [rec["body_bytes2"], rec["lasttime"], shown(", ".join(frequent) or "-")])
    return out


def share(part, whole):
    """Percent with one decimal; one line in thousands is "< 0.1 %", not 0.0."""
    if part and part * 2000 < whole:
        return "< 0.1 %"
    return f"{100 * part / whole:.1f} %"


def expected_cards(doc, paths_doc, timeline):
    records = [rec for _, rec in doc["result"]]
    matched = doc["lines_matched"]
    sent = sum(r["body_bytes"] for r in records)
    n4, n5 = sum(r["4xx"] for r in records), sum(r["5xx"] for r in records)
    out = {
        "lines-read": f"{doc['lines_read']:,}",
        "lines-matched": f"{matched:,}",
        "lines-unmatched": f"{doc['lines_read'] - matched:,}",
        "addresses": f"{doc['addresses']:,}",
        "paths": f"{len(paths_doc['result']):,}" if paths_doc else "-",
        "bytes": accesslog.convertBytes(sent),
        "last-time": max(r["lasttime"] for r in records),
        "share-4xx": share(n4, matched),
        "share-5xx": share(n5, matched),
    }
    if timeline is not None:
        out["first-time"] = min(timeline) + ":00"
    return out


def make_page(logs, tmp_path, name, *extra):
    args, log = PAGES[name](logs)
    if name == "real" and not REAL_LOG.exists():
        pytest.skip(f"{REAL_LOG} is not there")
    page = tmp_path / f"{name}.html"
    status, out, err = run(*args, *extra, "--html", str(page))
    assert (status, out, err) == (0, b"", "")
    return page, args, log


@pytest.mark.parametrize("name", list(PAGES))
def test_page_shows_what_the_command_counted(browser, logs, tmp_path, request, name):
    page, args, log = make_page(logs, tmp_path, name)
    size = page.stat().st_size
    assert size < 2_000_000
    open_page(browser, page, request)
    assert console_problems(browser) == []
    # Nothing was fetched: the page is one file.
    assert browser.execute_script("return performance.getEntriesByType('resource').length") == 0
    assert browser.execute_script(f"return typeof window.{FLAG}") == "undefined"
    screenshot(browser, tmp_path / f"{name}.png")

    doc = as_json(*args)
    paths_doc = as_json(*args, "--paths")
    timeline = hours_of(log) if module_has_timeline() else None
    got = cards(browser)
    want = expected_cards(doc, paths_doc, timeline)
    assert {k: got[k] for k in want} == want
    assert got["lines-read"] == f"{doc['lines_read']:,}"

    header_cells = headers(browser, "addresses")
    assert header_cells[:2] == ["#", "Address"] and header_cells[-1] == "Last agent"
    # The page holds the first DEFAULT_ROWS rows of each table, and shows the
    # first FIRST_ROWS of them until asked to show them all.
    for table, want in (("addresses", address_cells(doc)),
                        ("paths", path_cells(paths_doc, doc.get("locations")))):
        held = want[:html_page.DEFAULT_ROWS]
        assert rows(browser, table) == held[:FIRST_ROWS]
        counter = browser.find_element("id", f"{table}-shown").text
        assert counter.startswith(f"{len(held):,} of {len(held):,} rows match")
        more = browser.find_element("id", f"{table}-more")
        assert more.is_displayed() == (len(held) > FIRST_ROWS)
        if len(want) > len(held):
            assert f"holds the first {len(held):,} of {len(want):,}" in counter
        if more.is_displayed():
            more.click()
            assert rows(browser, table) == held
            assert not more.is_displayed()
    log_shown = browser.find_element("id", "log-name").text
    assert log_shown == shown(os.fsdecode(log))


@pytest.mark.parametrize("name", list(PAGES))
def test_chart_has_one_bar_per_hour(browser, logs, tmp_path, name):
    if not module_has_timeline():
        pytest.skip("the installed accesslog module does not count lines per hour yet")
    page, args, log = make_page(logs, tmp_path, name)
    open_page(browser, page)
    expected = every_hour(hours_of(log))
    assert browser.find_element("id", "chart").get_attribute("data-unit") == "hour"
    got = bars(browser)
    assert [(label, counts) for label, counts, _ in got] == [(h, c) for h, c in expected]
    # A bar with requests is drawn, one without is empty.
    assert [visible for _, _, visible in got] == [sum(c) > 0 for _, c in expected]


def test_sorting_and_filtering(browser, logs, tmp_path):
    page, args, _ = make_page(logs, tmp_path, "sample")
    open_page(browser, page)
    doc = as_json(*args)
    table = address_cells(doc)
    by_ip = {r[1]: r for r in table}
    body = {(ip or "(empty)"): rec["body_bytes"] for ip, rec in doc["result"]}

    def hits(r):
        return int(r[2].replace(",", ""))

    assert click_header(browser, "addresses", "Hits") == "descending"
    got = rows(browser, "addresses")
    assert sorted(got) == sorted(table)
    assert [hits(r) for r in got] == sorted((hits(r) for r in table), reverse=True)
    assert click_header(browser, "addresses", "Hits") == "ascending"
    assert [hits(r) for r in rows(browser, "addresses")] == sorted(hits(r) for r in table)
    # Bytes are sorted on the number, not on the text shown ("9.00 KB" < "10.0 B").
    assert click_header(browser, "addresses", "Bytes") == "descending"
    assert [body[r[1]] for r in rows(browser, "addresses")] == \
        sorted(body.values(), reverse=True)
    assert click_header(browser, "addresses", "Address") == "ascending"
    assert [r[1] for r in rows(browser, "addresses")] == sorted(by_ip)
    assert click_header(browser, "addresses", "Last agent") == "ascending"
    assert [r[-1] for r in rows(browser, "addresses")] == sorted(r[-1] for r in table)
    assert click_header(browser, "addresses", "#") == "ascending"
    assert rows(browser, "addresses") == table

    # Every column sorts, both ways, keeping every row.
    for title in headers(browser, "paths"):
        for _ in range(2):
            click_header(browser, "paths", title)
            assert len(rows(browser, "paths")) == len(as_json("--paths")["result"])

    from selenium.webdriver.common.by import By
    box = browser.find_element(By.CSS_SELECTOR, 'input.filter[data-table="addresses"]')
    for needle in ("127.0.0.1", "ZGRAB", "::", "no such text"):
        box.clear()
        box.send_keys(needle)
        want = [r for r in table if any(needle.lower() in c.lower() for c in r)]
        got = rows(browser, "addresses")
        assert sorted(got) == sorted(want), needle
        counter = browser.find_element("id", "addresses-shown").text
        assert counter == f"{len(want)} of {len(table)} rows match"
    box.clear()
    box.send_keys("x")
    assert rows(browser, "addresses") != table
    from selenium.webdriver.common.keys import Keys
    box.send_keys(Keys.BACKSPACE)
    assert len(rows(browser, "addresses")) == len(table)
    assert console_problems(browser) == []


def test_log_text_stays_text(browser, logs, tmp_path, request):
    page, args, log = make_page(logs, tmp_path, "hostile")
    raw = page.read_text("utf-8")
    # Nothing from the log stands in the page as markup.
    for payload in PAYLOADS:
        if "<" in payload:
            assert payload not in raw
    assert raw.count("<script") == 3 and raw.count("</script>") == 3
    assert "\u2028" not in raw and "\u2029" not in raw and "\x1b" not in raw

    open_page(browser, page)
    assert browser.execute_script(f"return typeof window.{FLAG}") == "undefined"
    assert console_problems(browser) == []
    assert browser.execute_script(
        "return [document.images.length, document.scripts.length,"
        " document.querySelectorAll('svg').length, document.querySelectorAll('b').length,"
        " document.querySelectorAll('[onerror],[onload]').length]") == \
        [0, 3, 1 if module_has_timeline() else 0, 0, 0]

    cells = {r[1]: r for r in rows(browser, "addresses")}
    agents = {ip: rec["ua"] for ip, rec in as_json(*args)["result"]}
    for i, payload in enumerate(PAYLOADS):
        ip = f"10.6.6.{i}"
        assert cells[ip][-1] == shown(agents[ip]), ip
        if '"' not in payload:  # the line's agent field is the whole payload
            assert cells[ip][-1] == shown(payload), ip
        assert cells[ip][2] == "<img src=x onerror=window.__pwned=1> </script>"
    assert cells["10.6.7.1"][-1] == "evil\\x1b[2J\\x1b]0;title\\x07agent\\x00\\x7f\\x85end"
    assert cells["10.6.7.3"][-1] == "\\ufeff\\u202e\\x00zero-width\\u200b"
    assert cells["10.6.7.2"][-1] == (PAYLOADS[0] + "A" * 64) * 110
    assert cells["10.6.7.3"][2] == "局域网 对方和您在同一内部网"
    paths = {r[1] for r in rows(browser, "paths")}
    assert "/" + PAYLOADS[0].replace(" ", "%20").replace('"', "%22") in paths
    assert "/<x>" in paths
    # The header shows the hostile log name as text too.
    assert browser.find_element("id", "log-name").text == shown(log)
    assert "\\udcff.log" in shown(log)
    screenshot(browser, tmp_path / "hostile-top.png")


def test_search_options_and_the_other_scan(browser, logs, tmp_path):
    # Per-address page narrowed by path: the header says so, the paths table
    # (which the per-path scan cannot narrow that way) is left out.
    page = tmp_path / "search.html"
    key = f"/<script>window.{FLAG}=1</script>"
    for search in ("/", key):
        assert run("--search", search, "--by", "4xx", "--top", "5", "--html", str(page))[0] == 0
        open_page(browser, page)
        options = dict(browser.execute_script(
            "return Array.from(document.querySelectorAll('#options div')).map(function (d) {"
            " return [d.querySelector('dt').textContent, d.querySelector('dd').textContent]; });"))
        assert options == {"report": "per-address", "ranked by": "4xx answers", "search": search,
                           "rows": "5 per table"}
        doc = as_json("--search", search, "--by", "4xx", "--top", "5")
        assert rows(browser, "addresses") == address_cells(doc)
        counter = browser.find_element("id", "addresses-shown").text
        n = len(doc["result"])
        held = f" (the page holds the first {n} of {doc['addresses']})"
        assert counter == f"{n} of {n} rows match" + (held if doc["addresses"] > n else "")
        assert browser.find_elements("id", "paths-table") == []
        assert "left out" in browser.find_element("id", "paths-note").text
        assert cards(browser)["paths"] == "-"
        assert console_problems(browser) == []
        assert browser.execute_script(f"return typeof window.{FLAG}") == "undefined"

    # Per-path page of one client: that client's row in the addresses table,
    # its paths in the paths table, and the cards count its lines.
    client = as_json()["result"][0][0]
    assert run("--paths", "--search", client, "--html", str(page))[0] == 0
    open_page(browser, page)
    paths_doc = as_json("--paths", "--search", client)
    everyone = as_json()
    mine = dict(everyone, result=[[ip, rec] for ip, rec in everyone["result"] if ip == client])
    assert rows(browser, "paths") == path_cells(paths_doc)
    assert rows(browser, "addresses") == address_cells(mine)
    got = cards(browser)
    assert got["lines-matched"] == f"{mine['result'][0][1]['qts']:,}"
    assert got["addresses"] == "1"
    assert got["paths"] == f"{len(paths_doc['result']):,}"
    assert console_problems(browser) == []


@pytest.mark.parametrize("top", ["3", "0"])
def test_rows_of_the_page_follow_top(logs, tmp_path, top):
    """--top N keeps the first N rows of each table (0: all); the page says
    how many there were."""
    page = tmp_path / "top.html"
    assert run(logs["hostile"], "--top", top, "--html", str(page)) == (0, b"", "")
    data = page_data(page)
    doc = as_json(logs["hostile"], "--top", top)
    everyone = as_json(logs["hostile"])
    assert [r[1] for r in data["addresses"]["rows"]] == [ip for ip, _ in doc["result"]]
    assert data["addresses"]["total"] == len(everyone["result"])
    assert len(data["paths"]["rows"]) == len(as_json(logs["hostile"], "--paths", "--top", top)
                                             ["result"])


class _Scripts(HTMLParser):
    def __init__(self):
        super().__init__()
        self.inside = None
        self.data = {}
        self.bars = 0
        self.unit = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "script" and attrs.get("type") == "application/json":
            self.inside = attrs["id"]
            self.data[self.inside] = ""
        if tag == "g" and attrs.get("class") == "bar":
            self.bars += 1
        if tag == "svg":
            self.unit = attrs.get("data-unit")

    def handle_endtag(self, tag):
        self.inside = None

    def handle_data(self, data):
        if self.inside:
            self.data[self.inside] += data


def parsed(page):
    p = _Scripts()
    p.feed(page.read_text("utf-8") if isinstance(page, Path) else page)
    return p


def page_data(page):
    p = parsed(page)
    return {k[len("data-"):]: json.loads(v) for k, v in p.data.items()}


def test_page_on_standard_output_from_standard_input(logs, tmp_path):
    data = Path(logs["hostile"]).read_bytes()
    status, out, err = run("-", "--html", "-", stdin=data)
    assert (status, err) == (0, "")
    from_stdin = page_data(out.decode("utf-8"))
    page = tmp_path / "file.html"
    assert run(logs["hostile"], "--html", str(page)) == (0, b"", "")
    assert from_stdin == page_data(page)
    assert "&lt;stdin&gt;" in out.decode("utf-8")
    assert from_stdin["paths"]["rows"], "the per-path scan read standard input too"
    # A line that cannot be decoded is named as a line of standard input.
    status, out, err = run("-", "--html", "-", stdin=data + b"\xff\n")
    assert status == 1 and out == b""
    bad_line = data.count(b"\n") + 1
    assert err.startswith(f"accesslog-report: <stdin>: line {bad_line} cannot be decoded")
    assert not list(Path(os.environ.get("TMPDIR", "/tmp")).glob("accesslog-report-*.log"))


@pytest.mark.parametrize("args, message, status", [
    (["--html", "{tmp}/page.html", "--json"], "--html and --json are two forms", 2),
    (["--html", "{tmp}/no/such/dir/page.html"], "cannot write the page: No such file", 1),
    (["--html", "{tmp}"], "cannot write the page", 1),
])
def test_page_that_cannot_be_made(tmp_path, args, message, status):
    args = [a.format(tmp=tmp_path) for a in args]
    code, out, err = run(*args)
    assert (code, out) == (status, b"")
    assert err.startswith("accesslog-report: ") and message in err and err.count("\n") == 1
    assert not list(tmp_path.glob("*.html"))


@pytest.mark.parametrize("timeline, unit, labels", [
    ({}, None, []),
    ({"2026-12-07 03": [1, 0, 0, 0], "2026-12-07 01": [0, 1, 1, 1]}, "hour",
     ["2026-12-07 01:00", "2026-12-07 02:00", "2026-12-07 03:00"]),
    ({"2026-12-01 00": [1, 0, 0, 0], "2026-12-10 23": [0, 0, 2, 0]}, "day",
     [f"2026-12-{d:02d}" for d in range(1, 11)]),
    ({"2020-11-30 23": [1, 0, 0, 0], "2029-01-01 00": [0, 0, 0, 1]}, "month", None),
    ({"1000-01-01 00": [1, 0, 0, 0], "9999-12-31 23": [1, 0, 0, 0],
      "999-01-01 12:0": [5, 0, 0, 0]}, "12 years", None),
])
def test_time_view_buckets(timeline, unit, labels):
    """Per hour over a few days, then per day, month or run of years; the
    number of bars stays bounded whatever times a log holds; keys that are not
    an hour (a year of three digits) are counted apart."""
    view = html_page.buckets(timeline)
    assert view["unit"] == unit
    if labels is not None:
        assert [b["label"] for b in view["bars"]] == labels
    assert len(view["bars"]) <= html_page.MOST_BARS
    placed = sum(sum(c) for k, c in timeline.items() if len(k) == 13)
    assert sum(b["total"] for b in view["bars"]) == placed
    assert view["unplaced"] == sum(sum(c) for k, c in timeline.items() if len(k) != 13)
    if unit == "month":
        assert view["bars"][0]["label"] == "2020-11" and view["bars"][-1]["label"] == "2029-01"
        assert len(view["bars"]) == 99


def test_page_of_many_days_is_drawn_per_day(logs, tmp_path):
    if not module_has_timeline():
        pytest.skip("the installed accesslog module does not count lines per hour yet")
    page = tmp_path / "days.html"
    assert run(logs["ten_days"], "--html", str(page)) == (0, b"", "")
    p = parsed(page)
    assert (p.unit, p.bars) == ("day", 10)


@pytest.mark.parametrize("text", PAYLOADS + ["\ud800 lone", "a\u2028b", "&amp;"])
def test_data_for_scripts_cannot_end_the_script_element(text):
    out = html_page.script_json({"x": [text]})
    assert out.isascii()
    assert not set("<>&\u2028\u2029") & set(out)
    assert json.loads(out) == {"x": [text]}


def test_page_of_a_rotated_set_and_of_a_fifo(tmp_path):
    """A set of logs is one page listing each log with its counts; a FIFO,
    which can be read once, gives the same page as the file it carries."""
    older = [line("10.0.0.1", f"06/Dec/2026:10:0{k}:00 +0000", agent="old") for k in range(4)]
    newer = [line("10.0.0.1", "07/Dec/2026:10:00:00 +0000", "GET /a HTTP/1.1", "404",
                  agent="new"), line("10.0.0.2", "07/Dec/2026:11:00:00 +0000"), "junk"]
    (tmp_path / "access.log.1").write_text("\n".join(older) + "\n")
    (tmp_path / "access.log").write_text("\n".join(newer) + "\n")
    names = [str(tmp_path / "access.log"), str(tmp_path / "access.log.1")]
    page = tmp_path / "set.html"
    assert run(*names, "--html", str(page)) == (0, b"", "")
    data = page_data(page)
    doc = as_json(*names)
    assert [r[1] for r in data["addresses"]["rows"]] == [ip for ip, _ in doc["result"]]
    assert data["addresses"]["rows"][0][-1] == "new"  # the newest line's agent
    text = page.read_text("utf-8")
    for entry in doc["logs"]:
        assert (f'<li><span class="log">{html.escape(entry["log"])}</span>: '
                f'{entry["lines_read"]:,} lines read, {entry["lines_matched"]:,} counted</li>'
                in text)
    p = parsed(page)
    if module_has_timeline():
        # 6 December 10:00 to 7 December 11:00, both logs: 26 hours.
        assert (p.unit, p.bars) == ("hour", 26)
    fifo = tmp_path / "fifo.log"
    os.mkfifo(fifo)
    import threading

    def feed():
        with open(fifo, "wb") as f:
            f.write((tmp_path / "access.log").read_bytes())
    writer = threading.Thread(target=feed)
    writer.start()
    from_fifo = tmp_path / "fifo.html"
    try:
        assert run(str(fifo), "--html", str(from_fifo)) == (0, b"", "")
    finally:
        writer.join(10)
    plain = tmp_path / "plain.html"
    assert run(names[0], "--html", str(plain)) == (0, b"", "")
    assert page_data(from_fifo) == page_data(plain)
    assert f">{html.escape(str(fifo))}</p>" in from_fifo.read_text("utf-8")


from test_report_cli import LINES as CLI_LINES, firewall_lists  # noqa: E402,F401


def test_firewall_marks_in_the_addresses_table(write_log, firewall_lists, tmp_path, capsys):
    """--lists: the page's addresses table has the firewall list of each
    address, as the JSON report gives it (lists substituted through the
    module's reading functions, in the process)."""
    path = write_log(CLI_LINES + [line("9.9.9.5")])
    page = tmp_path / "lists.html"
    assert cli.main([path, "--lists", "--html", str(page)]) == 0
    assert cli.main([path, "--lists", "--json"]) == 0
    doc = json.loads(capsys.readouterr().out)
    data = page_data(page)
    assert [c["title"] for c in data["addresses"]["columns"]][:3] == \
        ["#", "Address", "Firewall list"]
    assert [(r[1], r[2]) for r in data["addresses"]["rows"]] == \
        [(ip, rec["msg"]) for ip, rec in doc["result"]]
    assert {r[2] for r in data["addresses"]["rows"]} == {"white", "black", "zhizhu"}
    assert dict(re.findall(r"<dt>(.*?)</dt><dd>(.*?)</dd>", page.read_text("utf-8")))[
        "firewall lists"] == "yes"
