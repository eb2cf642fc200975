"""One measurement in a fresh interpreter, started by run.py.

    python bench/child.py scan {module|baseline} {ngx|ngx_path} FILE
    python bench/child.py lines {module|baseline} {ngx|ngx_path} SAMPLE_FILE BUDGET_SECONDS
    python bench/child.py raw FILE

The last line of the output is MARK followed by a JSON object. Peak memory is
this process's own high-water mark of resident memory (VmHWM), read right
after the timed work and before anything else is computed. Times are given
twice: wall-clock time and this process's CPU time (`time.process_time`).
"""

import hashlib
import json
import os
import resource
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

MARK = "BENCH-RESULT "


def _status_kb(field):
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def memory_now_kb():
    return _status_kb("VmRSS")


def memory_peak_kb():
    peak = _status_kb("VmHWM")
    return peak if peak is not None else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def deep_size(obj):
    """Bytes of all distinct dicts, lists, texts and integers reachable from obj (sys.getsizeof)."""
    seen = set()
    total = 0
    stack = [obj]
    while stack:
        o = stack.pop()
        if id(o) in seen:
            continue
        seen.add(id(o))
        total += sys.getsizeof(o)
        if isinstance(o, dict):
            stack.extend(o.keys())
            stack.extend(o.values())
        elif isinstance(o, (list, tuple)):
            stack.extend(o)
    return total


def digest(records):
    return hashlib.sha256(repr(records).encode("utf-8", "surrogatepass")).hexdigest()


def scan(impl, which, path):
    import accesslog
    if impl == "module":
        log = accesslog.AccessLog(path)
        run = getattr(log, which)
    else:
        import baseline
        pattern = baseline.line_pattern()
        f = open(path)
        run = lambda: baseline.SCANS[which](f, pattern)  # noqa: E731
    before = memory_now_kb()
    wall, cpu = time.perf_counter(), time.process_time()
    records = run()
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    peak = memory_peak_kb()
    return {"wall_s": wall, "cpu_s": cpu, "rss_before_kb": before, "peak_kb": peak, "records": len(records),
            "records_bytes": deep_size(records), "digest": digest(records)}


def lines(impl, which, sample_path, budget):
    """Per-line times: each line is scanned alone, as a list of one line, until `budget` seconds are spent."""
    import accesslog
    with open(sample_path) as f:
        sample = f.readlines()
    warm = '1.2.3.4 - - [07/Dec/2026:03:51:45 +0000] "GET / HTTP/1.1" 200 1 "-" "curl/8.5.0"\n'
    if impl == "module":
        def one(line):
            log = accesslog.AccessLog(files=[line])
            scan_ = getattr(log, which)
            w, c = time.perf_counter(), time.process_time()
            scan_()
            return time.perf_counter() - w, time.process_time() - c
    else:
        import baseline
        pattern = baseline.line_pattern()
        fn = baseline.SCANS[which]

        def one(line):
            item = [line]
            w, c = time.perf_counter(), time.process_time()
            fn(item, pattern)
            return time.perf_counter() - w, time.process_time() - c
    one(warm)
    one(warm)
    # The first line is always timed (for the module: the longest of the log); the budget is
    # spent on the others, of which at least one is timed.
    out = []
    started = None
    for line in sample:
        out.append([len(line)] + list(one(line)))
        if started is None:
            started = time.perf_counter()
        elif time.perf_counter() - started > budget:
            break
    return {"times": out, "offered": len(sample)}


def raw(path):
    import raw_read
    wall, cpu = time.perf_counter(), time.process_time()
    n = raw_read.count_lines(path)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    return {"wall_s": wall, "cpu_s": cpu, "lines": n, "peak_kb": memory_peak_kb()}


def main(argv):
    task = argv[0]
    if task == "scan":
        result = scan(argv[1], argv[2], argv[3])
    elif task == "lines":
        result = lines(argv[1], argv[2], argv[3], float(argv[4]))
    elif task == "raw":
        result = raw(argv[1])
    else:
        raise SystemExit("unknown task %r" % task)
    sys.stdout.write("\n" + MARK + json.dumps(result) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
