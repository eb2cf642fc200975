"""First figure for the per-address scan: `ngx()` on a generated log against a plain Python loop.

    python bench/first_scan.py [--lines 100000] [--repeat 5] [--seed 1]

Writes a seeded combined-format log to a temporary file, then times, in one run and
alternating, `AccessLog(path).ngx()` and the plain loop of tests/reference_scan.py (the
object's compiled pattern, `re`, `time.strptime`/`strftime`, dictionary updates) over the same
file, and the same two over the lines as a list. Prints the best time of each and the ratio.
"""
import argparse
import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import accesslog  # noqa: E402
import reference_scan  # noqa: E402

PATHS = ["/", "/index.php", "/api/v1/users", "/static/app.js", "/login", "/img/logo.png",
         "/search?q=%s", "/wp-admin/", "/favicon.ico", "/robots.txt"]
AGENTS = ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
          "Chrome/120.0 Safari/537.36", "curl/8.4.0", "-", "Googlebot/2.1 (+http://www.google.com/bot.html)",
          "python-requests/2.31.0"]
STATUSES = ["200"] * 12 + ["304", "301", "404", "403", "500", "502"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def generate(n, seed):
    rng = random.Random(seed)
    addresses = ["%d.%d.%d.%d" % (rng.randrange(1, 224), rng.randrange(256), rng.randrange(256),
                                  rng.randrange(1, 255)) for _ in range(2000)]
    t = 0
    out = []
    for _ in range(n):
        t += rng.randrange(0, 3)
        day, rest = divmod(t, 86400)
        path = rng.choice(PATHS)
        if "%s" in path:
            path %= rng.randrange(1000)
        out.append('%s - - [%02d/%s/2026:%02d:%02d:%02d +0800] "%s %s HTTP/1.1" %s %d "%s" "%s"\n' % (
            rng.choice(addresses), day % 28 + 1, MONTHS[(day // 28) % 12], rest // 3600,
            rest // 60 % 60, rest % 60, rng.choice(["GET"] * 8 + ["POST", "HEAD"]), path,
            rng.choice(STATUSES), rng.randrange(0, 50000), rng.choice(["-", "https://example.com/"]),
            rng.choice(AGENTS)))
    return out


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=100000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    lines = generate(args.lines, args.seed)
    fd, path = tempfile.mkstemp(suffix=".log")
    with os.fdopen(fd, "w") as f:
        f.writelines(lines)
    try:
        def native_file():
            return accesslog.AccessLog(path).ngx()

        def plain_file():
            log = accesslog.AccessLog(path)
            return reference_scan.ngx(log.file, log.p, log.records)

        def native_list():
            return accesslog.AccessLog(files=lines).ngx()

        def plain_list():
            log = accesslog.AccessLog(files=lines)
            return reference_scan.ngx(log.file, log.p, log.records)

        assert native_file() == plain_file() and native_list() == plain_list()
        size = os.path.getsize(path)
        print("%d lines, %.1f MB, best of %d" % (args.lines, size / 1e6, args.repeat))
        for name, ours, plain in [("file", native_file, plain_file), ("list", native_list, plain_list)]:
            a, b = best(ours, args.repeat), best(plain, args.repeat)
            print("%-5s ngx() %.3f s   plain loop %.3f s   ratio %.1fx" % (name, a, b, b / a))
    finally:
        os.unlink(path)


if __name__ == "__main__":
    main()
