"""Cost of the two reports end to end, as ratios measured in one run.

    python bench/ranking_bench.py [--lines 100000] [--seed 1] [--repeat 5]

1. Per-path report: `AccessLog(path).ngx_path()` then `sort_path()`, against
   `AccessLog(path).ngx()` on the same log.
2. Per-address report with marking: `ngx()` then `sort('qts', 1)`, with list
   files of a few hundred entries of every kind (single addresses, ranges,
   networks, shorthands, groups, IPv6 entries, comments) and rule files of a
   few hundred rules. The list files live in a temporary directory; the
   module's readIpListTxt and dazevJson are replaced by wrappers that map the
   five fixed paths there (nothing under /www is touched).

Times are the best of --repeat runs; the ratios are what to compare across
machines. The log comes from bench/generate.py when it is present, otherwise
from the small generator below.
"""
import argparse
import json
import os
import random
import sys
import tempfile
import time

import accesslog
from accesslog import AccessLog

FIXED = {
    "/www/server/nginx/ostrel/conf/ipwhites.txt": "ipwhites.txt",
    "/www/server/nginx/ostrel/conf/ipzhizhu.txt": "ipzhizhu.txt",
    "/www/server/nginx/ostrel/conf/ipblacks.txt": "ipblacks.txt",
    "/www/server/dazev/rule/ip_white.json": "ip_white.json",
    "/www/server/dazev/rule/ip_black.json": "ip_black.json",
}


def small_generator(path, n, seed):
    """A combined-format log: a few thousand addresses with a skewed share of
    the traffic, a few thousand paths with query strings, realistic statuses."""
    rnd = random.Random(seed)
    addrs = [f"{rnd.randint(1, 223)}.{rnd.randint(0, 255)}.{rnd.randint(0, 255)}.{rnd.randint(1, 254)}"
             for _ in range(4000)]
    aw = [1 / (i + 1) ** 1.05 for i in range(len(addrs))]
    paths = [f"/{rnd.choice(['api', 'static', 'blog', 'shop', 'user'])}/{rnd.randint(1, 900)}"
             f"{rnd.choice(['', '.php', '.html', '.js', '/'])}" for _ in range(2500)]
    pw = [1 / (i + 1) ** 0.95 for i in range(len(paths))]
    agents = ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/131.0.0.0 Safari/537.36", "curl/8.5.0", "-",
              "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)"]
    statuses = [200] * 80 + [301, 302, 304] * 3 + [404] * 8 + [403, 500, 502]
    t0 = 1796601600
    with open(path, "w", encoding="utf-8") as f:
        for i in range(n):
            ip = rnd.choices(addrs, aw)[0]
            p = rnd.choices(paths, pw)[0]
            if rnd.random() < 0.3:
                p += f"?id={rnd.randint(1, 99999)}"
            when = time.strftime("%d/%b/%Y:%H:%M:%S +0800", time.gmtime(t0 + i // 40))
            method = "POST" if rnd.random() < 0.1 else "GET"
            st = rnd.choice(statuses)
            size = 0 if st in (301, 302, 304) else rnd.randint(100, 80000)
            f.write(f'{ip} - - [{when}] "{method} {p} HTTP/1.1" {st} {size} "-" "{rnd.choice(agents)}"\n')


def make_log(path, n, seed):
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    try:
        from generate import write_log  # the project's own generator, when present
    except ImportError:
        small_generator(path, n, seed)
        return "bench/ranking_bench.py small generator"
    finally:
        sys.path.remove(here)
    write_log(path, n, seed=seed)
    return "bench/generate.py"


def write_lists(root, addresses, seed):
    """List and rule files of a few hundred entries of every kind; some entries
    hit addresses of the log, most do not."""
    rnd = random.Random(seed)
    sample = rnd.sample(addresses, min(len(addresses), 300))

    def quad():
        return f"{rnd.randint(1, 223)}.{rnd.randint(0, 255)}.{rnd.randint(0, 255)}.{rnd.randint(1, 254)}"

    def text_list(hits):
        lines = []
        for ip in hits:
            lines.append(f"{ip}  # seen in the log")
        for _ in range(100):
            lines.append(quad())
        for _ in range(60):
            a = quad().rsplit(".", 1)[0]
            lines.append(f"{a}.10-{a}.200")
        for _ in range(60):
            lines.append(quad().rsplit(".", 1)[0] + ".0/24")
        for _ in range(40):
            lines.append(quad().rsplit(".", 1)[0] + ".*")
        for _ in range(20):
            lines.append(quad().rsplit(".", 2)[0] + ".")
        for _ in range(30):
            lines.append(f"({quad()}|{quad()}|{quad()})")
        for i in range(30):
            lines.append(f"2001:db8:{i:x}::{rnd.randint(1, 9999):x}")
        for i in range(10):
            lines.append(f"2001:db8:{i + 100:x}::/64")
        rnd.shuffle(lines)
        header = ["# generated list", "<!-- kept for reference", "1.1.1.1 -->"]
        return "\n".join(header + lines) + "\n"

    def rules(hits):
        out = []
        for ip in hits:
            parts = [int(x) for x in ip.split(".")]
            out.append([parts[:3] + [0], parts[:3] + [255]])
        for _ in range(300):
            a = [int(x) for x in quad().split(".")]
            out.append([a[:3] + [0], a[:3] + [rnd.randint(0, 255)]])
        rnd.shuffle(out)
        return json.dumps(out)

    with open(os.path.join(root, "ipwhites.txt"), "w") as f:
        f.write(text_list(sample[:40]))
    with open(os.path.join(root, "ipblacks.txt"), "w") as f:
        f.write(text_list(sample[40:100]))
    with open(os.path.join(root, "ipzhizhu.txt"), "w") as f:
        f.write(text_list(sample[100:140]))
    with open(os.path.join(root, "ip_white.json"), "w") as f:
        f.write(rules(sample[140:200]))
    with open(os.path.join(root, "ip_black.json"), "w") as f:
        f.write(rules(sample[200:260]))


def timed(fn, setup=None):
    arg = setup() if setup else None
    t = time.perf_counter()
    result = fn(arg) if setup else fn()
    return time.perf_counter() - t, result


def rounds(cases, repeat):
    """Runs the cases in turn, `repeat` rounds; the best time of each and its last result."""
    best, last = {}, {}
    for _ in range(repeat):
        for name, fn, setup in cases:
            t, last[name] = timed(fn, setup)
            best[name] = min(best.get(name, t), t)
    return best, last


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lines", type=int, default=100_000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "access.log")
        source = make_log(log, args.lines, args.seed)
        lists = os.path.join(tmp, "lists")
        os.mkdir(lists)

        def raw():
            with open(log, "rb") as f:
                return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))

        def scanned(by_path):
            def setup():
                a = AccessLog(log)
                a.ngx_path() if by_path else a.ngx()
                return a
            return setup

        def path_report():
            a = AccessLog(log)
            a.ngx_path()
            return a.sort_path()

        def address_report(mark):
            def run():
                a = AccessLog(log)
                a.ngx()
                return a.sort("qts", mark)
            return run

        def lists_only():
            return [accesslog.readIpListTxt(p) if p.endswith(".txt") else accesslog.dazevJson(p) for p in FIXED]

        write_lists(lists, list(scanned(False)().records), args.seed)
        real_txt, real_json = accesslog.readIpListTxt, accesslog.dazevJson
        accesslog.readIpListTxt = lambda p, *a, **k: real_txt(os.path.join(lists, FIXED[p]), *a, **k)
        accesslog.dazevJson = lambda p: real_json(os.path.join(lists, FIXED[p]))
        try:
            t, last = rounds([
                ("raw", raw, None),
                ("ngx", lambda: AccessLog(log).ngx(), None),
                ("ngx_path", lambda: AccessLog(log).ngx_path(), None),
                ("path_report", path_report, None),
                ("sort_path", lambda a: a.sort_path(), scanned(True)),
                ("address_plain", address_report(0), None),
                ("address_marked", address_report(1), None),
                ("sort_plain", lambda a: a.sort("qts"), scanned(False)),
                ("sort_marked", lambda a: a.sort("qts", 1), scanned(False)),
                ("lists", lists_only, None),
            ], args.repeat)
        finally:
            accesslog.readIpListTxt, accesslog.dazevJson = real_txt, real_json

        counts = {}
        for _, r in last["address_marked"]:
            counts[r.get("msg", "none")] = counts.get(r.get("msg", "none"), 0) + 1
        base = t["ngx"]

        def row(label, name, note=""):
            print(f"  {label:<34} {t[name] * 1e3:8.1f} ms  {t[name] / base:5.2f}  {note}")

        print(f"log: {args.lines} lines from {source}, {len(last['ngx'])} addresses, "
              f"{len(last['ngx_path'])} paths, {os.path.getsize(log) / 1e6:.1f} MB; best of {args.repeat} rounds")
        print(f"  {'':<34} {'time':>11}  {'/ngx()':>5}")
        row("raw read (count lines)", "raw")
        row("ngx()", "ngx")
        row("ngx_path()", "ngx_path")
        row("ngx_path() + sort_path()", "path_report")
        row("  sort_path() alone", "sort_path")
        row("ngx() + sort('qts')", "address_plain")
        row("ngx() + sort('qts', 1)", "address_marked", f"marks {counts}")
        row("  sort('qts') alone", "sort_plain")
        row("  sort('qts', 1) alone", "sort_marked")
        row("  reading the five lists", "lists")


if __name__ == "__main__":
    main()
