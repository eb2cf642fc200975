"""Reading firewall list files, and marking addresses from long lists, at 1x, 10x and 100x sizes.

Every case is measured at three sizes in one run, each ten times the one before, and the
table shows each time next to the time of the smallest size: a cost linear in the size of its
input gives ratios near 10 and 100 (n log n a little more), a quadratic one near 100 and 10,000.

Cases (seeded; files in a temporary directory):
  openers   one line of "<!--" repeated, no "-->" anywhere (16 KB, 160 KB, 1.6 MB), readIpListTxt
  lines     one "<!--" per line (the same sizes), readIpListTxt (one traceback per line, discarded)
  dotted    one entry "1.1.1. ... .1" of 10,000 / 100,000 / 1,000,000 parts, readIpListTxt
  list      10,000 / 100,000 / 1,000,000 entries: addresses, ranges, networks, shorthands,
            IPv6, "(a|b)" groups, "#" and HTML comments; readIpListTxt, then readIpTxt
  marking   AccessLog.sort(key, isMsg=1) with 2,000 / 20,000 / 200,000 entries in each of the
            three list files and rules in each of the two rule files, over 200 / 2,000 / 20,000
            client addresses (the fixed paths are mapped to the temporary files by replacing
            the module's readIpListTxt and dazevJson with wrappers, as the tests do)

A size whose time would exceed the budget is not run ("skipped"), nor the sizes after it; the
time is foreseen from the size before at the growth seen between the two before (at first,
quadratic). What the readers print for refused entries goes to os.devnull.

    python bench/list_files.py [--budget SECONDS] [--cases openers,lines,dotted,list,marking]
"""
import argparse
import contextlib
import datetime
import json
import math
import os
import platform
import random
import sys
import tempfile
import time

import accesslog

SIZES = (1, 10, 100)


def dotted(v):
    return "%d.%d.%d.%d" % (v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def timed(fn):
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        t0 = time.perf_counter()
        result = fn()
        return time.perf_counter() - t0, result


# --- the list files -----------------------------------------------------------------------

def openers_file(tmp, scale):
    return write(os.path.join(tmp, "openers%d.txt" % scale), "<!--" * (4_000 * scale))


def opener_lines_file(tmp, scale):
    return write(os.path.join(tmp, "lines%d.txt" % scale), "<!--\n" * (3_200 * scale))


def dotted_file(tmp, scale):
    return write(os.path.join(tmp, "dotted%d.txt" % scale), ".".join(["1"] * (10_000 * scale)) + "\n")


def mixed_entry(rnd):
    """One line of a realistic list file."""
    kind = rnd.randrange(20)
    a = rnd.getrandbits(32)
    if kind < 8:
        return dotted(a)
    if kind < 11:
        return "%s-%s" % (dotted(a), dotted(min(a + rnd.randrange(8), 2 ** 32 - 1)))
    if kind < 13:
        return "%s/30" % dotted(a & ~3)
    if kind == 13:
        return "%s.*" % dotted(a).rsplit(".", 1)[0]
    if kind == 14:
        return "2001:db8::%x" % rnd.getrandbits(16)
    if kind == 15:
        return "2001:db8:%x::/126" % rnd.getrandbits(16)
    if kind == 16:
        return "(%s|%s)" % (dotted(a), dotted(rnd.getrandbits(32)))
    if kind == 17:
        return "%s # office" % dotted(a)
    if kind == 18:
        return "<!-- %s -->%s" % (dotted(a), dotted(rnd.getrandbits(32)))
    return "not-an-address"


def mixed_file(tmp, scale, entries=10_000):
    rnd = random.Random(scale)
    lines = [mixed_entry(rnd) for _ in range(entries * scale)]
    return write(os.path.join(tmp, "mixed%d.txt" % scale), "\n".join(lines) + "\n")


# --- the marking ----------------------------------------------------------------------------

FIXED = {
    "/www/server/nginx/ostrel/conf/ipwhites.txt": "ipwhites",
    "/www/server/nginx/ostrel/conf/ipzhizhu.txt": "ipzhizhu",
    "/www/server/nginx/ostrel/conf/ipblacks.txt": "ipblacks",
    "/www/server/dazev/rule/ip_white.json": "ip_white",
    "/www/server/dazev/rule/ip_black.json": "ip_black",
}


def marking_files(tmp, scale, rules=2_000):
    rnd = random.Random(100 + scale)
    n = rules * scale
    files = {}
    for name in ("ipwhites", "ipzhizhu", "ipblacks"):
        lines = []
        for i in range(n):
            a = rnd.getrandbits(32)
            if i % 3 == 0:
                lines.append(dotted(a))
            elif i % 3 == 1:
                lines.append("%s-%s" % (dotted(a), dotted(min(a + 50, 2 ** 32 - 1))))
            else:
                lines.append("%s/24" % dotted(a & ~255))
        files[name] = write(os.path.join(tmp, "%s%d.txt" % (name, scale)), "\n".join(lines) + "\n")
    for name in ("ip_white", "ip_black"):
        rule_list = []
        for _ in range(n):
            a = rnd.getrandbits(32)
            b = min(a + 50, 2 ** 32 - 1)
            rule_list.append([[int(x) for x in dotted(a).split(".")], [int(x) for x in dotted(b).split(".")]])
        files[name] = write(os.path.join(tmp, "%s%d.json" % (name, scale)), json.dumps(rule_list))
    return files


def run_marking(files, scale, addresses=200):
    rnd = random.Random(200 + scale)
    real_lists, real_rules = accesslog.readIpListTxt, accesslog.dazevJson
    log = accesslog.AccessLog("/nonexistent", files=["x"])
    log.records = {dotted(rnd.getrandbits(32)): {"qts": 1, "body_bytes": 0} for _ in range(addresses * scale)}
    accesslog.readIpListTxt = lambda path, d=None: real_lists(files[FIXED[path]], d)
    accesslog.dazevJson = lambda path: real_rules(files[FIXED[path]])
    try:
        seconds, ranked = timed(lambda: log.sort("qts", 1))
    finally:
        accesslog.readIpListTxt, accesslog.dazevJson = real_lists, real_rules
    return seconds, sum(1 for _, rec in ranked if "msg" in rec)


# --- the runner -----------------------------------------------------------------------------

def case_runs(tmp):
    """name -> (what one unit of size is, function(scale) -> (seconds, note))."""
    def reader(make, fn):
        def run(scale):
            path = make(tmp, scale)
            seconds, result = timed(lambda: fn(path))
            size = os.path.getsize(path)
            os.unlink(path)
            return seconds, "%.1f KB" % (size / 1024)
        return run

    def list_run(scale):
        path = mixed_file(tmp, scale)
        t_set, s = timed(lambda: accesslog.readIpListTxt(path))
        t_dict, d = timed(lambda: accesslog.readIpTxt(path))
        size = os.path.getsize(path)
        os.unlink(path)
        kept = len(vars(s)["_cIP__dict"]) + len(vars(s)["_cIP__list"]) + len(vars(s)["_cIP__dict6"]) \
            + len(vars(s)["_cIP__list6"])
        return (t_set, t_dict), "%.1f MB, %d kept, %d keys" % (size / 2 ** 20, kept, len(d))

    def marking_run(scale):
        files = marking_files(tmp, scale)
        seconds, marked = run_marking(files, scale)
        for p in files.values():
            os.unlink(p)
        return seconds, "%d marked" % marked

    return {
        "openers": ("4,000 \"<!--\" on one line", reader(openers_file, accesslog.readIpListTxt)),
        "lines": ("3,200 lines of \"<!--\"", reader(opener_lines_file, accesslog.readIpListTxt)),
        "dotted": ("one entry of 10,000 dotted parts", reader(dotted_file, accesslog.readIpListTxt)),
        "list": ("10,000 entries (readIpListTxt | readIpTxt)", list_run),
        "marking": ("2,000 entries per list, 200 addresses", marking_run),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--budget", type=float, default=120.0,
                    help="skip a size foreseen to take longer than this (default 120)")
    ap.add_argument("--cases", default="openers,lines,dotted,list,marking")
    args = ap.parse_args()

    print("accesslog list files, %s, Python %s, %s, %d cores" % (
        datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), platform.python_version(),
        platform.machine(), os.cpu_count() or 0))
    print("%-9s %-44s %5s %12s %9s  %s" % ("case", "unit", "size", "seconds", "ratio", "note"))
    with tempfile.TemporaryDirectory() as tmp:
        runs = case_runs(tmp)
        for name in args.cases.split(","):
            unit, run = runs[name]
            first = last = None
            growth = 2.0  # the exponent of the cost, as seen between the last two sizes
            for scale in SIZES:
                if last is not None and max(last) * (scale / prev_scale) ** growth > args.budget:
                    print("%-9s %-44s %4dx %12s %9s" % (name, unit, scale, "skipped", ""))
                    break
                seconds, note = run(scale)
                seconds = seconds if isinstance(seconds, tuple) else (seconds,)
                first = first or seconds
                if last is not None and min(last) > 0.05:
                    growth = max(1.0, math.log(max(seconds) / max(last)) / math.log(scale / prev_scale))
                last, prev_scale = seconds, scale
                shown = " | ".join("%.3f" % t for t in seconds)
                ratio = " | ".join("%.1f" % (t / f) for t, f in zip(seconds, first))
                print("%-9s %-44s %4dx %12s %9s  %s" % (name, unit, scale, shown, ratio, note))
                sys.stdout.flush()


if __name__ == "__main__":
    main()
