"""The plain Python baseline: the per-line work of the two scans, written the
straightforward way.

Per line: the object's line pattern through `re` (`search`, `groupdict`),
`time.strptime` and `time.strftime` for the visit time, and the dictionary
updates of the per-address record (`scan_by_address`) or the per-path record
with its per-address counts (`scan_by_path`). No search key, no caching of
times, no shortcuts: this is what a careful Python programmer writes first,
and what the module's scans are measured against.

    python bench/baseline.py ngx FILE         # prints lines/s and the record count
    python bench/baseline.py ngx_path FILE
"""

import sys
import time


def line_pattern():
    """The line pattern exactly as the module composes and compiles it."""
    import accesslog
    return accesslog.AccessLog(files=["x"]).p


def _visit_time(date, month, year, day_time):
    t = time.strptime("%s%s%s %s" % (year, month, date, day_time), "%Y%b%d %H:%M:%S")
    return time.strftime("%Y-%m-%d %H:%M:%S", t)


def scan_by_address(lines, pattern, records=None):
    """The per-address scan without a search key; returns the records."""
    if records is None:
        records = {}
    for line in lines:
        if not line:
            continue
        m = pattern.search(line)
        if not m:
            continue
        g = m.groupdict()
        date, month, year, day_time, ip = g["date"], g["month"], g["year"], g["day_time"], g["ip"]
        status = int(g["status"]) if g["status"] else 0
        body_bytes = int(g["body_bytes"]) if g["body_bytes"] else 0
        agent, method = g["agent"], g["method"]
        rec = records.setdefault(ip, {"3xx": 0, "4xx": 0, "5xx": 0, "qts": 0, "post": 0,
                                      "body_bytes": 0, "ua": "", "lasttime": ""})
        when = _visit_time(date, month, year, day_time)
        rec["body_bytes"] += body_bytes
        rec["qts"] += 1
        if status >= 500:
            rec["5xx"] += 1
        elif status >= 400:
            rec["4xx"] += 1
        elif status >= 300:
            rec["3xx"] += 1
        if method == "POST":
            rec["post"] += 1
        if agent and agent != "-":
            rec["ua"] = agent
        rec["lasttime"] = when
    return records


def scan_by_path(lines, pattern, records=None):
    """The per-path scan without a search key; returns the records."""
    if records is None:
        records = {}
    for line in lines:
        if not line:
            continue
        m = pattern.search(line)
        if not m:
            continue
        g = m.groupdict()
        date, month, year, day_time, ip = g["date"], g["month"], g["year"], g["day_time"], g["ip"]
        status = int(g["status"]) if g["status"] else 0
        body_bytes = int(g["body_bytes"]) if g["body_bytes"] else 0
        agent, method, request = g["agent"], g["method"], g["request"]
        path = (request or "/").split("#", 1)[0].split("?", 1)[0].rstrip("/")
        rec = records.setdefault(path, {"3xx": 0, "4xx": 0, "5xx": 0, "qts": 0, "post": 0,
                                        "body_bytes": 0, "ua": "", "lasttime": "", "ips": {}})
        when = _visit_time(date, month, year, day_time)
        rec["body_bytes"] += body_bytes
        rec["qts"] += 1
        if status >= 500:
            rec["5xx"] += 1
        elif status >= 400:
            rec["4xx"] += 1
        elif status >= 300:
            rec["3xx"] += 1
        if method == "POST":
            rec["post"] += 1
        if agent and agent != "-":
            rec["ua"] = agent
        rec["lasttime"] = when
        ips = rec["ips"]
        if ip not in ips:
            ips[ip] = 0
        ips[ip] += 1
    return records


SCANS = {"ngx": scan_by_address, "ngx_path": scan_by_path}


def scan_file(path, which):
    """Opens `path` as the module's constructor does and runs one scan over it."""
    with open(path) as f:
        return SCANS[which](f, line_pattern())


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 2 or argv[0] not in SCANS:
        print("usage: baseline.py {ngx|ngx_path} FILE", file=sys.stderr)
        return 2
    which, path = argv
    pattern = line_pattern()
    started = time.perf_counter()
    with open(path) as f:
        records = SCANS[which](f, pattern)
    seconds = time.perf_counter() - started
    with open(path, "rb") as f:
        n = sum(block.count(b"\n") for block in iter(lambda: f.read(1 << 20), b""))
    print("%s: %d lines, %d records, %.2f s, %.0f lines/s" % (which, n, len(records), seconds,
                                                               n / seconds if seconds else 0.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
