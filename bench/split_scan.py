"""Both cores on one big log: the scans with one worker thread and with as many as the cores
(`_scan_limits(workers=N)`; by default the per-path scan uses one), ratios of one run.

    python bench/split_scan.py [--lines 1000000 10000000] [--repeat 3] [--rounds 3]

For each log (generated clean logs of the given sizes, a generated log with 5% odd lines, and the
real mixed log of ../shared/data repeated to about 200 MB when that folder exists), in one fresh
interpreter, alternating the two settings: the fastest wall-clock time of `ngx()` and
`ngx_path()`, and whether their records are identical (values, types and key orders). The raw
read-and-count of the same file (bench/raw_read.py) is timed in the same interpreter. That is one
round; each of `--rounds` runs in a fresh interpreter of its own, and the ratios shown (and judged)
are the medians of the rounds' ratios, with their range: on a shared machine one round's ratio
moves by more than the differences sought. Peak memory: one fresh interpreter per scan and
setting, the growth of its peak resident size.

Targets: with two cores, at least 1.7x faster than one worker on the clean logs, `ngx()` at or
below the raw read, `ngx_path()` within 1.3x of it; peak memory at most 1.25x that of one worker
plus 16 MB; the odd and the real log no slower than one worker.
"""
import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import generate  # noqa: E402

REAL = os.path.join(HERE, "..", "..", "shared", "data", "elastic-examples", "apache_logs")

TIMES = r"""
import os, pickle, sys, time
import accesslog
sys.path.insert(0, sys.argv[3])
import raw_read
path, repeat = sys.argv[1], int(sys.argv[2])

CORES = len(os.sched_getaffinity(0))

def scan(name, workers):
    old = accesslog._scan_limits(workers=workers)
    try:
        log = accesslog.AccessLog(path)
        t = time.perf_counter()
        getattr(log, name)()
        return time.perf_counter() - t, log.records
    finally:
        accesslog._scan_limits(**old)

def shape(records):  # values, types and every key order
    return pickle.dumps([(k, [(f, type(v).__name__, list(v.items()) if isinstance(v, dict) else v)
                              for f, v in r.items()]) for k, r in records.items()])

raw = []
for _ in range(repeat):
    t = time.perf_counter(); raw_read.count_lines(path); raw.append(time.perf_counter() - t)
print("raw", min(raw))
for name in ("ngx", "ngx_path"):
    best = {1: 1e9, CORES: 1e9}
    scan(name, CORES)  # (the file in the cache)
    for _ in range(repeat):
        for workers in (1, CORES):
            t, records = scan(name, workers)
            best[workers] = min(best[workers], t)
            if workers == 1:
                one = shape(records)
            elif shape(records) != one:
                print(name, "DIFFERENT")
            del records
    print(name, best[1], best[CORES])
"""

MEMORY = r"""
import resource, sys
import accesslog
path, name, workers = sys.argv[1], sys.argv[2], int(sys.argv[3])
accesslog._scan_limits(workers=workers)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
log = accesslog.AccessLog(path)
getattr(log, name)()
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) / 1024)
"""


def ensure(logs, name, n, **opts):
    os.makedirs(logs, exist_ok=True)
    path = os.path.join(logs, name)
    if not os.path.exists(path):
        print(f"  ... generating {path}", file=sys.stderr, flush=True)
        generate.write_log(path, n, seed=1, **opts)
    return path


def real_repeated(logs, size=200 << 20):
    if not os.path.exists(REAL):
        return None
    path = os.path.join(logs, "real-mixed-repeated.log")
    if not os.path.exists(path):
        with open(REAL, "rb") as f:
            data = f.read()
        if not data.endswith(b"\n"):
            data += b"\n"
        os.makedirs(logs, exist_ok=True)
        with open(path + ".tmp", "wb") as out:
            for _ in range(max(1, size // len(data))):
                out.write(data)
        os.replace(path + ".tmp", path)
    return path


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--lines", type=int, nargs="+", default=[1000000, 10000000])
    ap.add_argument("--repeat", type=int, default=3, help="runs of each scan and setting in a round")
    ap.add_argument("--rounds", type=int, default=3, help="rounds, each in a fresh interpreter")
    ap.add_argument("--logs", default=os.path.join(HERE, "out", "logs"), help="folder of the generated logs")
    ap.add_argument("--no-memory", action="store_true", help="skip the peak-memory runs")
    args = ap.parse_args()
    print(f"cores this process may use: {len(os.sched_getaffinity(0))}")
    cases = [(f"clean {n:,}", ensure(args.logs, f"clean-n{n}-s1.log", n), "clean") for n in args.lines]
    cases.append(("5% odd 1,000,000", ensure(args.logs, "odd-n1000000-s1-p0.05-2048-8192.log", 1000000,
                                            odd_share=0.05), "other"))
    real = real_repeated(args.logs)
    if real:
        cases.append(("real mixed, repeated", real, "other"))
    print(f"{'log':22} {'scan':9} {'1 worker':>9} {'all':>9} {'speedup':>8} {'raw':>8} {'x raw':>6}  "
          f"{'rounds: speedup, x raw':24} verdict")
    for label, path, kind in cases:
        rounds = []
        for _ in range(max(1, args.rounds)):
            r = subprocess.run([sys.executable, "-c", TIMES, path, str(args.repeat), HERE], capture_output=True,
                               text=True, check=True)
            rounds.append(dict((ln.split()[0], ln.split()[1:]) for ln in r.stdout.strip().split("\n")))
        for name in ("ngx", "ngx_path"):
            if any(out.get(name) == ["DIFFERENT"] for out in rounds):
                print(f"{label:22} {name:9} RESULTS DIFFER")
                continue
            times = [(float(out["raw"][0]), *map(float, out[name])) for out in rounds]
            raw, one, many = (statistics.median(t[k] for t in times) for k in range(3))
            speeds = [o / m for _, o, m in times]
            to_raws = [m / w for w, _, m in times]
            speed, to_raw = statistics.median(speeds), statistics.median(to_raws)
            if kind == "clean":
                ok = speed >= 1.7 and to_raw <= (1.0 if name == "ngx" else 1.3)
            else:
                ok = speed >= 0.97  # (no slower, within the noise of one run)
            spread = f"{min(speeds):.2f}-{max(speeds):.2f}x, {min(to_raws):.2f}-{max(to_raws):.2f}x"
            print(f"{label:22} {name:9} {one:8.3f}s {many:8.3f}s {speed:7.2f}x {raw:7.3f}s {to_raw:5.2f}x  "
                  f"{spread:24} {'met' if ok else 'NOT met'}")
        if args.no_memory or kind != "clean":
            continue
        for name in ("ngx", "ngx_path"):
            grown = {}
            for key, workers in (("one", 1), ("all", len(os.sched_getaffinity(0)))):
                m = subprocess.run([sys.executable, "-c", MEMORY, path, name, str(workers)], capture_output=True,
                                   text=True, check=True)
                grown[key] = float(m.stdout.split()[-1])
            bound = 1.25 * grown['one'] + 16
            print(f"{label:22} {name:9} peak memory: {grown['one']:.0f} MB one worker, {grown['all']:.0f} MB all cores "
                  f"(bound {bound:.0f} MB)  {'met' if grown['all'] <= bound else 'NOT met'}")


if __name__ == "__main__":
    main()
