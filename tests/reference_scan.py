"""Plain-Python statement of the two scans, line by line, and of the conversions they use.

The one statement of this behaviour: the tests, the fuzz checks (fuzz_checks.py) and the
benchmark's baseline (bench/baseline.py) all import it from here.

Each scan works on the parts of an `AccessLog` (its source of lines, its compiled pattern and
its `records`) exactly as the scans are described: one `p.search` per line,
`time.strptime`/`time.strftime` for the visit time, and the record dictionaries updated in
place, so an error leaves the same partial state behind. Two ways of reading a log file are
stated: the host's own text-mode reading of the object's file (`run`, which iterates `log.file`:
the host decodes whole blocks, so an undecodable byte can stop it before lines that come
earlier in the same block), and the scan's own reading of a file it opened, line by line as far
as decoding goes (`file_lines`, `run_bytes`).
"""
import ipaddress
import math
import re
import time

IPV4_SHAPE = r"^(?:[0-9]{1,3}\.){3}[0-9]{1,3}$"


def address_key(searchkey):
    """True when the per-path scan keeps one client's lines for `searchkey`: the
    IPv4 shape, or an IPv6 address by the host's `ipaddress` rules."""
    if re.match(IPV4_SHAPE, searchkey):
        return True
    if ":" not in searchkey:
        return False
    try:
        ipaddress.IPv6Address(searchkey)
    except ValueError:
        return False
    return True


def parse_time(date, month, year, log_time):
    t = time.strptime("%s%s%s %s" % (year, month, date, log_time), "%Y%b%d %H:%M:%S")
    return time.strftime("%Y-%m-%d %H:%M:%S", t)


def convert_bytes(bytes, lst=("B", "KB", "MB", "GB", "TB", "PB")):
    if not bytes:
        return "0B"
    i = int(math.floor(math.log(bytes, 1024)))
    if i >= len(lst):
        i = len(lst) - 1
    return "%.2f " % (bytes / math.pow(1024, i)) + lst[i]


def ip_int(x):
    """Dotted-quad text to integer: the parts, rightmost first, times powers of 256."""
    return sum(256 ** j * int(part) for j, part in enumerate(x.split(".")[::-1]))


def int_ip(x):
    """Integer to dotted-quad text."""
    return ".".join(str(x // 256 ** n % 256) for n in (3, 2, 1, 0))


def is_in_bt_json(ip2, rules):
    """1 when the address key `ip2` lies within the bounds of one of the rules, else None."""
    for rule in rules:
        if rule[0] <= ip2 and ip2 <= rule[1]:
            return 1
    return None


def _update(rec, status, body, method, agent, when):
    rec["body_bytes"] += body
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


def _matches(lines, p):
    """The groups of each item of `lines` that `p` finds, one search an item, in order; false
    items (empty lines among them) are skipped unsearched. Each item is fetched only when the
    one before it has been counted."""
    for line in lines:
        if not line:
            continue
        m = p.search(line)
        if m:
            yield m.groupdict()


def ngx(lines, p, records, searchkey=None, parse_time=parse_time):
    """The per-address scan of `lines` into `records`; returns `records`."""
    if searchkey and re.match(IPV4_SHAPE, searchkey):
        searchkey = ""
    for g in _matches(lines, p):
        date, month, year, day_time, ip = g["date"], g["month"], g["year"], g["day_time"], g["ip"]
        status = int(g["status"]) if g["status"] else 0
        body = int(g["body_bytes"]) if g["body_bytes"] else 0
        agent, method, request = g["agent"], g["method"], g["request"]
        if searchkey:
            if not request:
                continue
            if searchkey[0] == "/":
                if not request.startswith(searchkey):
                    continue
            elif not re.search(searchkey, request):
                continue
        rec = records.setdefault(ip, {"3xx": 0, "4xx": 0, "5xx": 0, "qts": 0, "post": 0,
                                      "body_bytes": 0, "ua": "", "lasttime": ""})
        when = parse_time(date, month, year, day_time)
        _update(rec, status, body, method, agent, when)
    return records


def path_of(request):
    """The records key of a request target in the per-path scan."""
    return (request or "/").split("#", 1)[0].split("?", 1)[0].rstrip("/")


def ngx_path(lines, p, records, searchkey=None, parse_time=parse_time):
    """The per-path scan of `lines` into `records`; returns `records`."""
    if searchkey and not address_key(searchkey):
        searchkey = ""
    for g in _matches(lines, p):
        date, month, year, day_time, ip = g["date"], g["month"], g["year"], g["day_time"], g["ip"]
        if searchkey and ip != searchkey:
            continue
        status = int(g["status"]) if g["status"] else 0
        body = int(g["body_bytes"]) if g["body_bytes"] else 0
        agent, method, request = g["agent"], g["method"], g["request"]
        rec = records.setdefault(path_of(request), {
            "3xx": 0, "4xx": 0, "5xx": 0, "qts": 0, "post": 0, "body_bytes": 0, "ua": "",
            "lasttime": "", "ips": {}})
        when = parse_time(date, month, year, day_time)
        _update(rec, status, body, method, agent, when)
        ips = rec["ips"]
        if ip not in ips:
            ips[ip] = 0
        ips[ip] += 1
    return records


SCANS = {"ngx": ngx, "ngx_path": ngx_path}

_LINE_END = re.compile(rb"(\r\n|\r|\n)")


def file_lines(data):
    """The lines that the scan reads from a log file holding `data` (UTF-8, universal newlines),
    decoding line by line.

    Returns (lines, error): the lines up to the first one that cannot be decoded, and the
    decoding error of that line (None when every line decodes).
    """
    parts = _LINE_END.split(data)
    lines = []
    for i in range(0, len(parts), 2):
        body = parts[i]
        end = i + 1 < len(parts)
        if not body and not end:
            break
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError as e:
            return lines, e
        lines.append(text + ("\n" if end else ""))
    return lines, None


def run(scan, log, searchkey=None, **kw):
    """Runs a scan on the parts of `log`; returns (error, records)."""
    try:
        scan(log.file, log.p, log.records, searchkey, **kw)
    except Exception as e:  # the state after an error is part of the result
        return e, log.records
    return None, log.records


def run_bytes(scan, data, p, searchkey=None):
    """Runs a scan over the lines of a log file holding `data` as the scan reads a file it
    opened (`file_lines`), into new records; returns (error, records). The error is the scan's,
    or else the decoding error that ended the lines."""
    lines, decode_error = file_lines(data)
    records = {}
    try:
        scan(lines, p, records, searchkey)
    except Exception as e:
        return e, records
    return decode_error, records


def snapshot(value):
    """`value` with every dictionary's key order and every value's exact type made explicit."""
    if isinstance(value, dict):
        return (type(value).__name__, [(snapshot(k), snapshot(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [snapshot(v) for v in value])
    return (type(value).__name__, value)


def outcome(error, records):
    """Comparable form of a scan's result: the error (type and text) and the records."""
    err = None if error is None else (type(error).__name__, str(error))
    return err, snapshot(records)


def compare(make_log, method, searchkey=None, statement=None):
    """Runs the module's scan `method` on one log and its plain statement (by default the one
    of that name here) on a twin made the same way; both must end alike (error and records).
    Returns the module's log and its error."""
    ours, twin = make_log(), make_log()
    try:
        getattr(ours, method)(searchkey)
        err = None
    except Exception as e:
        err = e
    expect = outcome(*run(statement or SCANS[method], twin, searchkey))
    assert outcome(err, ours.records) == expect, (method, searchkey)
    return ours, err
