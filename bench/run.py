"""Benchmark runner for the two scans: prints ratios measured in one run.

    python bench/run.py --quick          # 100,000-line logs, under a minute once the logs exist
    python bench/run.py                  # 1,000,000-line logs
    python bench/run.py --json           # also writes bench/out/results-<time>.json

Every measurement runs in a fresh interpreter (bench/child.py), which reports
its time and its own peak resident memory. The module and the baseline are
run alternately; with --repeat the fastest time of each is kept. Times are the
measuring process's CPU time unless --clock wall is given: on a shared machine
a scan of a few milliseconds loses more to other processes in wall-clock time
than it spends. Absolute times stay noisy; the ratios of one run are what counts.

Where a scan would take too long (the baseline, or a scan that goes through a
backtracking engine, on lines that almost match: seconds per line), the time
of the whole log is not measured but extrapolated: the time of the clean log
for its ordinary lines plus the number of odd lines times the mean time of one
odd line, measured on a sample. Such figures are marked "(extrapolated)".

Generated logs are kept in bench/out/logs and reused by later runs with the
same options.
"""

import argparse
import datetime
import json
import os
import platform
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import generate  # noqa: E402

MARK = "BENCH-RESULT "
DEFAULT_APACHE = os.path.normpath(os.path.join(ROOT, "..", "shared", "data", "elastic-examples", "apache_logs"))
SCANS = ("ngx", "ngx_path")

# Targets (ratios of one run).
SPEED_TARGET, SPEED_AIM = 40.0, 60.0
ODD_TARGET = 2.0
LINE_TARGET = 1e-3
APACHE_TARGET = 200.0
MEMORY_NOISE_KB = 1024  # resident memory of two equal interpreters differs by a few pages
IPV6_TARGET = 1.1  # an IPv6-heavy log scans at the speed of an IPv4 one (noise allowed)
LONG_SLACK = 8 * 2 ** 20  # bytes of peak memory a longer log may add beyond its records


class Runner:
    def __init__(self, args):
        self.args = args
        self.python = args.python
        self.log = sys.stderr

    def note(self, text):
        print("  ... " + text, file=self.log, flush=True)

    def child(self, *argv, timeout=None):
        cmd = [self.python, os.path.join(HERE, "child.py")] + [str(a) for a in argv]
        proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
        if proc.returncode != 0:
            raise RuntimeError("%s failed (%d):\n%s" % (" ".join(cmd), proc.returncode, proc.stderr[-4000:]))
        for line in reversed(proc.stdout.splitlines()):
            if line.startswith(MARK):
                return self._pick_clock(json.loads(line[len(MARK):]))
        raise RuntimeError("no result from %s:\n%s" % (" ".join(cmd), proc.stdout[-2000:]))

    def _pick_clock(self, r):
        """`seconds` is the chosen clock's time (--clock); both stay in the result."""
        cpu = self.args.clock == "cpu"
        if "wall_s" in r:
            r["seconds"] = r["cpu_s"] if cpu else r["wall_s"]
        if "times" in r:
            r["times_wall_cpu"] = r["times"]
            r["times"] = [[n, c if cpu else w] for n, w, c in r["times"]]
        return r

    def scan(self, impl, which, path, timeout=None, repeat=None):
        """Fastest of --repeat runs; peak memory is the largest seen."""
        best = None
        for _ in range(repeat or self.args.repeat):
            r = self.child("scan", impl, which, path, timeout=timeout)
            best = _keep_best(best, r)
        return best

    def pair(self, which, path, module_repeat=None):
        """Baseline and module on one file, alternately; the module may run more often than the baseline."""
        base = mod = None
        runs = max(self.args.repeat, module_repeat or 0)
        for i in range(runs):
            if i < self.args.repeat:
                base = _keep_best(base, self.child("scan", "baseline", which, path))
            mod = _keep_best(mod, self.child("scan", "module", which, path))
        return base, mod

    def raw(self, path):
        best = None
        for _ in range(max(3, self.args.repeat)):
            r = self.child("raw", path)
            if best is None or r["seconds"] < best["seconds"]:
                best = r
        return best

    def lines(self, impl, which, sample_path, budget):
        return self.child("lines", impl, which, sample_path, budget, timeout=budget * 4 + 120)


def _keep_best(best, r):
    if best is None:
        return r
    peak = max(best["peak_kb"], r["peak_kb"])
    out = r if r["seconds"] < best["seconds"] else best
    return dict(out, peak_kb=peak)


def ensure_log(args, kind, n):
    """Path of a generated log, written once and kept in the logs folder."""
    os.makedirs(args.logs, exist_ok=True)
    if kind == "odd":
        name = "odd-n%d-s%d-p%g-%d-%d.log" % (n, args.seed, args.odd_share, args.odd_min, args.odd_max)
        opts = dict(odd_share=args.odd_share, odd_min=args.odd_min, odd_max=args.odd_max)
    elif kind == "ipv6":
        name = "ipv6-n%d-s%d-p%g.log" % (n, args.seed, args.ipv6_share)
        opts = dict(ipv6_share=args.ipv6_share)
    else:
        name = "clean-n%d-s%d.log" % (n, args.seed)
        opts = {}
    path = os.path.join(args.logs, name)
    if not os.path.exists(path):
        print("  ... generating %s" % path, file=sys.stderr, flush=True)
        generate.write_log(path, n, seed=args.seed, **opts)
    return path


def generate_line_count(path):
    with open(path, "rb") as f:
        return sum(block.count(b"\n") for block in iter(lambda: f.read(1 << 20), b""))


def odd_sample(path, size, seed):
    """The longest odd line of the log first, then up to size - 1 other odd lines in random order."""
    rng = random.Random(seed)
    longest = None
    reservoir = []
    count = 0
    with open(path) as f:
        for line in f:
            if not generate.is_odd_line(line):
                continue
            if longest is None or len(line) > len(longest):
                line, longest = longest, line
                if line is None:
                    count += 1
                    continue
            # Reservoir sampling over the odd lines other than the longest.
            count += 1
            seen = count - 1
            if len(reservoir) < size - 1:
                reservoir.append(line)
            else:
                j = rng.randrange(seen)
                if j < size - 1:
                    reservoir[j] = line
    rng.shuffle(reservoir)
    return ([longest] + reservoir if longest else []), count


def per_line_summary(result, longest_first):
    times = result["times"]
    if not times:
        return None
    worst = max(times, key=lambda t: t[1])
    random_part = [t for _, t in (times[1:] if longest_first else times)]
    if random_part:
        mean = sum(random_part) / len(random_part)
        basis = "%d random line%s" % (len(random_part), "" if len(random_part) == 1 else "s")
    else:
        mean, basis = times[0][1], "longest line (the only odd line)"
    return {"measured": len(times), "offered": result["offered"], "slowest_s": worst[1],
            "slowest_len": worst[0], "mean_s": mean, "mean_basis": basis, "longest_first": longest_first}


def machine():
    cpu = platform.processor() or ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "system": platform.platform(),
            "python": platform.python_version()}


def module_version(python):
    code = "import accesslog, sys; sys.stdout.write('\\n' + accesslog.__file__)"
    out = subprocess.run([python, "-c", code], stdout=subprocess.PIPE, text=True).stdout
    return out.strip().splitlines()[-1] if out.strip() else "?"


def git_head():
    try:
        head = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.strip()
        return head + ("+changes" if dirty else "")
    except OSError:
        return "?"


# ---------------------------------------------------------------- formatting

def fs(seconds):
    if seconds is None:
        return "-"
    if seconds >= 100:
        return "%.0f s" % seconds
    if seconds >= 1:
        return "%.2f s" % seconds
    if seconds >= 1e-3:
        return "%.1f ms" % (seconds * 1e3)
    return "%.1f us" % (seconds * 1e6)


def fmb(kb):
    return "-" if kb is None else "%.1f MB" % (kb / 1024.0)


def fx(ratio):
    return "-" if ratio is None else ("%.1fx" % ratio if ratio < 100 else "%.0fx" % ratio)


def verdict(ok):
    return "n/a" if ok is None else ("ok" if ok else "MISSED")


class Table:
    def __init__(self):
        self.rows = []

    def section(self, title, *headers):
        self.rows.append(("", title))
        if headers:
            self.rows.append(("row", ("",) + headers))

    def note(self, text):
        self.rows.append(("note", text))

    def row(self, *cells):
        self.rows.append(("row", cells))

    def text(self):
        """Label left-aligned, figures right-aligned, target and verdict left-aligned; widths per section."""
        out = []
        block = []

        def flush():
            widths = {}
            for cells in block:
                for i, c in enumerate(cells):
                    widths[i] = max(widths.get(i, 0), len(c))
            for cells in block:
                last = len(cells) - 1
                parts = [c.ljust(widths[i]) if i == 0 or i >= last - 1 else c.rjust(widths[i])
                         for i, c in enumerate(cells)]
                out.append("  " + "  ".join(parts).rstrip())
            block.clear()

        for kind, cells in self.rows:
            if kind == "":
                flush()
                out.append("")
                out.append(cells)
            elif kind == "note":
                flush()
                out.append("  " + cells)
            else:
                block.append(cells)
        flush()
        return "\n".join(out)


# ---------------------------------------------------------------- the run

def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true",
                    help="100,000-line logs, small per-line samples and budgets")
    ap.add_argument("--lines", type=int, help="lines of the generated logs (default 1000000; --quick 100000)")
    ap.add_argument("--long-factor", type=int, default=10,
                    help="the long log has this many times the lines (default 10; 0 skips it)")
    ap.add_argument("--clock", choices=("cpu", "wall"), default="cpu",
                    help="time figures from the measuring process's CPU time (default; steadier on a shared "
                         "machine) or from the wall clock; the JSON has both")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--odd-share", type=float, default=0.05)
    ap.add_argument("--ipv6-share", type=float, default=0.8,
                    help="share of IPv6 clients' lines in the IPv6-heavy log (default 0.8)")
    ap.add_argument("--odd-min", type=int, default=2048)
    ap.add_argument("--odd-max", type=int, default=8192)
    ap.add_argument("--repeat", type=int, help="runs of each timed scan, fastest kept (default 3)")
    ap.add_argument("--odd-sample", type=int, help="odd lines timed one by one (default 500; --quick 100)")
    ap.add_argument("--line-budget", type=float,
                    help="seconds spent timing random odd lines one by one, for the module and for the "
                         "baseline each, after the longest odd line (default 60; --quick 4)")
    ap.add_argument("--budget", type=float,
                    help="a scan of the odd log predicted to take longer is extrapolated instead of run "
                         "(default 300 s; --quick 20 s)")
    ap.add_argument("--apache", default=DEFAULT_APACHE, help="real log for the mixed-log ratio (skipped when missing)")
    ap.add_argument("--logs", default=os.path.join(HERE, "out", "logs"), help="folder of the generated logs")
    ap.add_argument("--json", nargs="?", const="", default=None, metavar="PATH",
                    help="also write the results as JSON (default path bench/out/results-<time>.json)")
    ap.add_argument("--python", default=sys.executable, help="interpreter that runs the measurements")
    args = ap.parse_args(argv)
    q = args.quick
    args.lines = args.lines or (100000 if q else 1000000)
    args.repeat = args.repeat or 3
    args.odd_sample = args.odd_sample or (100 if q else 500)
    args.line_budget = args.line_budget if args.line_budget is not None else (4.0 if q else 60.0)
    args.budget = args.budget if args.budget is not None else (20.0 if q else 300.0)

    started = time.time()
    run = Runner(args)
    n = args.lines
    res = {"command": "python bench/run.py " + " ".join(argv if argv is not None else sys.argv[1:]),
           "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
           "machine": machine(), "module": module_version(args.python), "commit": git_head(),
           "options": {k: v for k, v in vars(args).items() if k not in ("json", "python")}}

    clean = ensure_log(args, "clean", n)
    odd = ensure_log(args, "odd", n)
    ipv6 = ensure_log(args, "ipv6", n)
    long_log = ensure_log(args, "clean", n * args.long_factor) if args.long_factor > 1 else None
    res["logs"] = {name: {"path": p, "bytes": os.path.getsize(p)} for name, p in
                   (("clean", clean), ("odd", odd), ("ipv6", ipv6), ("long", long_log)) if p}

    t = Table()
    run.note("raw read")
    raw = run.raw(clean)
    res["raw_clean"] = raw
    lines_clean = raw["lines"]
    res["logs"]["clean"]["lines"] = lines_clean

    # 1. Speed and memory on the clean log.
    clean_res = {}
    for which in SCANS:
        run.note("%s on the clean log: baseline and module" % which)
        base, mod = run.pair(which, clean)
        clean_res[which] = {"baseline": base, "module": mod}
    res["clean"] = clean_res

    mb = res["logs"]["clean"]["bytes"] / 1e6
    t.section("Scan speed, clean log (%s lines, %.1f MB, %.1f B/line)"
              % (format(lines_clean, ","), mb, res["logs"]["clean"]["bytes"] / lines_clean),
              "baseline", "module", "speed-up", "target", "")
    for which in SCANS:
        b, m = clean_res[which]["baseline"], clean_res[which]["module"]
        ratio = b["seconds"] / m["seconds"]
        clean_res[which]["ratio"] = ratio
        same = b["digest"] == m["digest"]
        clean_res[which]["same_records"] = same
        t.row("%s()" % which, fs(b["seconds"]), fs(m["seconds"]), fx(ratio),
              ">=40x (aim 60x)", verdict(ratio >= SPEED_TARGET) + ("" if same else "  RECORDS DIFFER"))
    t.section("Peak memory (RSS of a fresh interpreter), clean log",
              "baseline", "module", "difference", "target", "")
    for which in SCANS:
        b, m = clean_res[which]["baseline"], clean_res[which]["module"]
        t.row("%s()" % which, fmb(b["peak_kb"]), fmb(m["peak_kb"]), "%+.1f MB" % ((m["peak_kb"] - b["peak_kb"]) / 1024),
              "module <= baseline (1 MB noise allowed)", verdict(m["peak_kb"] <= b["peak_kb"] + MEMORY_NOISE_KB))

    # IPv6 clients: the module on the IPv6-heavy log against the clean log,
    # each per line (their lines differ a little in length).
    ipv6_res = {}
    for which in SCANS:
        run.note("%s on the IPv6-heavy log: module" % which)
        ipv6_res[which] = run.scan("module", which, ipv6)
    res["ipv6"] = ipv6_res
    t.section("Log with %.0f%% of its lines from IPv6 clients, module, per line"
              % (args.ipv6_share * 100), "clean log", "IPv6 log", "IPv6/clean", "target", "")
    ipv6_lines = generate_line_count(ipv6)
    for which in SCANS:
        per_clean = clean_res[which]["module"]["seconds"] / lines_clean
        per_v6 = ipv6_res[which]["seconds"] / ipv6_lines
        ratio = per_v6 / per_clean
        ipv6_res[which]["ratio_to_clean"] = ratio
        t.row("%s()" % which, fs(clean_res[which]["module"]["seconds"]), fs(ipv6_res[which]["seconds"]),
              "%.2fx" % ratio, "<=%.1fx" % IPV6_TARGET, verdict(ratio <= IPV6_TARGET))

    # 2. The log with odd lines.
    run.note("timing odd lines one by one")
    sample, odd_count = odd_sample(odd, args.odd_sample, args.seed)
    res["logs"]["odd"]["odd_lines"] = odd_count
    # The module is timed on the longest odd line first (the worst case, for the 1 ms target), the
    # baseline on the random ones only (its mean is all that is used, and its longest line costs seconds).
    samples = {"module": (sample, True), "baseline": (sample[1:], False)}
    per_line = {}
    for impl in ("module", "baseline"):
        lines, longest_first = samples[impl]
        sample_path = "%s.%s-sample" % (odd, impl)
        with open(sample_path, "w") as f:
            f.writelines(lines)
        run.note("odd lines one by one: %s" % impl)
        r = run.lines(impl, "ngx", sample_path, args.line_budget)
        per_line[impl] = {"times": r["times"], "summary": per_line_summary(r, longest_first)}
    res["odd_lines"] = {impl: v["summary"] for impl, v in per_line.items()}

    odd_res = {}
    for which in SCANS:
        odd_res[which] = {}
        for impl in ("module", "baseline"):
            clean_t = clean_res[which][impl]["seconds"]
            s = per_line[impl]["summary"]
            predicted = clean_t * (lines_clean - odd_count) / lines_clean + odd_count * (s["mean_s"] if s else 0.0)
            entry = {"predicted_s": predicted}
            entry.update(seconds=predicted, extrapolated=True)
            if predicted <= args.budget:
                run.note("%s on the odd log: %s" % (which, impl))
                limit = 4 * args.budget + 60
                try:
                    # A prediction from a sample can be wrong; a scan far over it is stopped.
                    r = run.scan(impl, which, odd, timeout=limit)
                except subprocess.TimeoutExpired:
                    entry.update(seconds=limit, timed_out=True)
                else:
                    entry.update(seconds=r["seconds"], extrapolated=False, peak_kb=r["peak_kb"],
                                 digest=r["digest"])
            odd_res[which][impl] = entry
    res["odd"] = odd_res

    t.section("Log with %.0f%% odd lines (%s of %s; targets of %d-%d characters, empty agents, spaced referrers)"
              % (args.odd_share * 100, format(odd_count, ","), format(lines_clean, ","), args.odd_min, args.odd_max))
    t.rows.append(("row", ("", "clean log", "odd log", "odd/clean", "target", "")))
    for which in SCANS:
        m = odd_res[which]["module"]
        ratio = m["seconds"] / clean_res[which]["module"]["seconds"]
        m["ratio_to_clean"] = ratio
        mark = " (stopped)" if m.get("timed_out") else (" *" if m["extrapolated"] else "")
        t.row("module %s()" % which, fs(clean_res[which]["module"]["seconds"]), fs(m["seconds"]) + mark, fx(ratio),
              "<=2x", verdict(ratio <= ODD_TARGET))
    for which in SCANS:
        b = odd_res[which]["baseline"]
        mark = " (stopped)" if b.get("timed_out") else (" *" if b["extrapolated"] else "")
        ratio = b["seconds"] / odd_res[which]["module"]["seconds"]
        b["ratio_to_module"] = ratio
        t.row("baseline %s()" % which, fs(clean_res[which]["baseline"]["seconds"]), fs(b["seconds"]) + mark,
              fx(b["seconds"] / clean_res[which]["baseline"]["seconds"]), "",
              "baseline/module on the odd log: %s" % fx(ratio))
    if any(odd_res[w][i].get("timed_out") for w in SCANS for i in ("module", "baseline")):
        t.note("(stopped): the scan ran past its time limit and was stopped; the time shown is the limit, "
               "less than the real time")
    if any(odd_res[w][i]["extrapolated"] and not odd_res[w][i].get("timed_out")
           for w in SCANS for i in ("module", "baseline")):
        t.note("* extrapolated, not run: clean-log time for the ordinary lines + odd lines x mean time of "
               "one odd line (below)")
    t.section("One odd line at a time (ngx() over a list of one line)", "measured", "slowest", "mean", "target", "")
    for impl in ("module", "baseline"):
        s = per_line[impl]["summary"]
        if not s:
            t.row(impl, "0", "-", "-", "", "n/a")
            continue
        basis = "mean of the " + s["mean_basis"]
        if impl == "module":
            target, note = "<=1 ms", verdict(s["slowest_s"] <= LINE_TARGET) + " (" + basis + ")"
        else:
            target, note = "", "(" + basis + ")"
        t.row(impl, "%d of %d" % (s["measured"], s["offered"]),
              "%s (%d chars)" % (fs(s["slowest_s"]), s["slowest_len"]), fs(s["mean_s"]), target, note)

    # 3. A real log written by another server.
    if args.apache and os.path.exists(args.apache):
        apache = {}
        for which in SCANS:
            run.note("%s on %s" % (which, args.apache))
            # The module takes milliseconds here, where a stray interruption counts: more runs.
            base, mod = run.pair(which, args.apache, module_repeat=5)
            apache[which] = {"baseline": base, "module": mod, "ratio": base["seconds"] / mod["seconds"],
                             "same_records": base["digest"] == mod["digest"]}
        res["apache"] = apache
        t.section("Real mixed log %s" % os.path.normpath(args.apache), "baseline", "module", "speed-up", "target", "")
        for which in SCANS:
            a = apache[which]
            t.row("%s()" % which, fs(a["baseline"]["seconds"]), fs(a["module"]["seconds"]), fx(a["ratio"]),
                  ">=200x", verdict(a["ratio"] >= APACHE_TARGET) + ("" if a["same_records"] else "  RECORDS DIFFER"))
    else:
        res["apache"] = None
        t.section("Real mixed log: %s not found, skipped" % args.apache)

    # 4. A log ten times longer: peak memory against the records it adds.
    if long_log:
        long_res = {}
        for which in SCANS:
            run.note("%s on the long log" % which)
            long_res[which] = run.scan("module", which, long_log, repeat=1)  # memory, not time
        res["long"] = long_res
        t.section("Log %dx longer (%s lines), module: peak memory against the records added"
                  % (args.long_factor, format(n * args.long_factor, ",")),
                  "peak short", "peak long", "+peak", "+records", "target", "")
        for which in SCANS:
            short, lng = clean_res[which]["module"], long_res[which]
            d_peak = lng["peak_kb"] * 1024 - short["peak_kb"] * 1024
            d_rec = lng["records_bytes"] - short["records_bytes"]
            ok = d_peak <= 1.25 * max(d_rec, 0) + LONG_SLACK
            long_res[which].update(delta_peak_bytes=d_peak, delta_records_bytes=d_rec, ok=ok)
            t.row("%s()" % which, fmb(short["peak_kb"]), fmb(lng["peak_kb"]), "%+.1f MB" % (d_peak / 2 ** 20),
                  "%+.1f MB" % (d_rec / 2 ** 20), "+peak <= 1.25 x +records + 8 MB", verdict(ok))

    # 5. Against reading the file.
    t.section("Against the raw read of the clean log (binary blocks, count lines)",
              "time", "lines/s", "x raw time", "", "")
    t.row("raw read", fs(raw["seconds"]), "%.0f" % (lines_clean / raw["seconds"]), "1.0x", "", "")
    for which in SCANS:
        m = clean_res[which]["module"]
        t.row("module %s()" % which, fs(m["seconds"]), "%.0f" % (lines_clean / m["seconds"]),
              fx(m["seconds"] / raw["seconds"]), "", "")
        clean_res[which]["module_to_raw"] = m["seconds"] / raw["seconds"]
    for which in SCANS:
        b = clean_res[which]["baseline"]
        t.row("baseline %s()" % which, fs(b["seconds"]), "%.0f" % (lines_clean / b["seconds"]),
              fx(b["seconds"] / raw["seconds"]), "", "")

    res["elapsed_s"] = time.time() - started
    mach = res["machine"]
    print("accesslog scans benchmark, %s" % res["date"])
    print("machine: %s, %s cores, %s, Python %s" % (mach["cpu"], mach["cores"], mach["system"], mach["python"]))
    print("module: %s (commit %s)" % (res["module"], res["commit"]))
    print("command: %s" % res["command"])
    print("times: %s" % ("CPU time of the measuring process (user + system)" if args.clock == "cpu"
                         else "wall-clock time"))
    print(t.text())
    print("\nrun took %.0f s; times are the fastest of %d run(s) (the module on the real log: of %d), each in a "
          "fresh interpreter; the long log ran once" % (res["elapsed_s"], args.repeat, max(args.repeat, 5)))

    if args.json is not None:
        path = args.json or os.path.join(HERE, "out", "results-%s.json"
                                         % datetime.datetime.now().strftime("%Y%m%d-%H%M%S"))
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        with open(path, "w") as f:
            json.dump(res, f, indent=1)
        print("results written to %s" % path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
