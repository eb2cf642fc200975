"""The HTML page of a large log: how long the command takes, how big the page is,
and how soon it is ready in headless Chromium.

    python bench/html_page.py [--lines 1000000] [--repeat 3] [--loads 5]

Makes (or reuses, in bench/out/logs, as bench/run.py keeps them) a generated log,
then, alternating in one run, times the installed `accesslog-report LOG --html
FILE` and `accesslog-report LOG --json` (the per-address report alone) and
prints the fastest of each and their ratio (the page scans the log twice, per
address and per path, and renders both tables). Then it opens the page
`--loads` times in headless Chromium (Debian's chromium and chromedriver,
through selenium) and prints the time from navigation to the page's script
having filled its tables, and to the load event. Targets: a page under 2 MB
that is ready in under 2 s.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from busy_thread import ensure_log  # noqa: E402

SCRIPT = Path(sys.executable).with_name("accesslog-report")


def timed(args):
    started = time.perf_counter()
    subprocess.run([str(SCRIPT), *args], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - started


def open_times(page, loads):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,1000"):
        options.add_argument(arg)
    driver = webdriver.Chrome(options=options, service=Service(shutil.which("chromedriver")))
    try:
        out = []
        for _ in range(loads):
            driver.get(Path(page).as_uri())
            ready, loaded = driver.execute_script(
                "var t = performance.timing; return [window.accesslogReportReadyAt,"
                " t.loadEventEnd - t.navigationStart];")
            out.append((ready, loaded))
        return out
    finally:
        driver.quit()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--lines", type=int, default=1000000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--loads", type=int, default=5)
    ap.add_argument("--logs", default=os.path.join(HERE, "out", "logs"),
                    help="folder of the generated logs")
    args = ap.parse_args()
    path = ensure_log(args.logs, args.lines, args.seed)
    print(f"log: {path} ({args.lines:,} lines, {os.path.getsize(path) / 2**20:.0f} MB)")
    with tempfile.TemporaryDirectory() as tmp:
        page = os.path.join(tmp, "report.html")
        html, json_ = [], []
        for _ in range(args.repeat):
            html.append(timed([path, "--html", page]))
            json_.append(timed([path, "--json"]))
        size = os.path.getsize(page)
        print(f"--html: {min(html):.2f} s, --json: {min(json_):.2f} s, "
              f"ratio {min(html) / min(json_):.2f}x; page {size:,} bytes ({size / 2**20:.2f} MB)")
        times = open_times(page, args.loads)
        ready = sorted(t[0] for t in times)
        loaded = sorted(t[1] for t in times)
        print(f"Chromium, {args.loads} loads: tables filled after {ready[0]:.0f} ms "
              f"(median {ready[len(ready) // 2]:.0f} ms), load event after {loaded[0]:.0f} ms "
              f"(median {loaded[len(loaded) // 2]:.0f} ms)")


if __name__ == "__main__":
    main()
