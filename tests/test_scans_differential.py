"""Both scans against their plain-Python statement: one table of cases, run on the module's
scan and on the statement of it (reference_scan.py), which must end alike, error and records.

The cases that concern one scan alone are in test_scan_by_address.py and test_scan_by_path.py.
"""
import random

import pytest

import accesslog
import reference_scan
from conftest import line
from reference_scan import compare
from scan_inputs import empty_lines_between, varied_lines

# (method of AccessLog, its plain statement)
SCANS = [pytest.param("ngx", reference_scan.ngx, id="ngx"),
         pytest.param("ngx_path", reference_scan.ngx_path, id="ngx_path")]
by_scan = pytest.mark.parametrize("method, statement", SCANS)

# Search keys of every kind: address keys (IPv4 shape, IPv6, neither quite), paths, keywords
# and regular expressions. Each scan gives meaning to some and counts everything for others.
KEYS = [None, "", "1.2.3.4", "10.0.0.1", "01.2.3.4", "999.0.0.1", "1.2.3.4\n", "::1", "2001:db8::bdb7",
        "::ffff:10.0.0.1", "dead:beef", "/a", "/api", "/", "login", "(?i)LOGIN", r"\d", "é", "^/a$", "x?y"]


def list_log(lines):
    return lambda: accesslog.AccessLog(files=list(lines))


# --- counting ------------------------------------------------------------------------------

@pytest.mark.parametrize("status, counted", [
    ("0", None), ("200", None), ("299", None), ("300", "3xx"), ("399", "3xx"), ("400", "4xx"),
    ("499", "4xx"), ("500", "5xx"), ("600", "5xx"), ("999999", "5xx"), ("0404", "4xx"),
])
@by_scan
def test_status_classes(method, statement, status, counted):
    want = {k: int(k == counted) for k in ("3xx", "4xx", "5xx")}
    log = accesslog.AccessLog(files=[line(status=status)])
    for records in (getattr(log, method)(), statement([line(status=status)], log.p, {})):
        [r] = records.values()
        assert {k: r[k] for k in want} == want and r["qts"] == 1


# --- varied lines ---------------------------------------------------------------------------

@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("key", KEYS)
@by_scan
def test_same_as_plain_scan_on_lists(method, statement, seed, key):
    lines = empty_lines_between(varied_lines(seed, 400), seed)
    compare(list_log(lines), method, key, statement)


@pytest.mark.parametrize("seed", [100, 101, 102, 103, 200, 201, 202, 203])
@by_scan
def test_same_as_plain_scan_with_errors(method, statement, seed):
    lines = varied_lines(seed, 300, errors=True)
    compare(list_log(lines), method, None, statement)
    for key in ("login", "10.0.0.1"):
        compare(lambda: accesslog.AccessLog(files=iter(lines)), method, key, statement)


@pytest.mark.parametrize("seed, count, at, when", [
    (7, 5000, 0, "24:00:00"), (7, 5000, 1, "24:00:00"), (7, 5000, 4999, "24:00:00"),
    (8, 3000, 0, "03:51:60.5"), (8, 3000, 2999, "03:51:60.5"),
])
@by_scan
def test_state_after_an_error_deep_in_a_long_log(method, statement, seed, count, at, when):
    # The failing line is the first of its address and of its path: its record is entered, empty.
    lines = varied_lines(seed, count)
    lines.insert(at, line(ip="7.7.7.7", request="GET /new HTTP/1.1", when="07/Dec/2026:%s +0000" % when))
    ours, err = compare(list_log(lines), method, None, statement)
    assert isinstance(err, ValueError)
    last = list(ours.records)[-1]
    assert last in ("7.7.7.7", "/new") and ours.records[last]["qts"] == 0


@pytest.mark.parametrize("newline", ["\n", "\r\n", "\r"])
@by_scan
def test_same_as_plain_scan_on_a_long_file(write_log, method, statement, newline):
    # Long enough to cross any reading block several times, with multi-byte characters.
    path = write_log(varied_lines(42, 30000, mutate=0.05), newline=newline)
    ours, _ = compare(lambda: accesslog.AccessLog(path), method, None, statement)
    assert sum(r["qts"] for r in ours.records.values()) > 20000


@pytest.mark.parametrize("key", [None, "/a"])
@by_scan
def test_same_as_plain_scan_after_the_other_scan(method, statement, key):
    # The records the other scan left behind are added to, as line-by-line updates add to them.
    other = "ngx" if method == "ngx_path" else "ngx_path"
    for lines in (varied_lines(5, 300), varied_lines(9, 400)):
        def make():
            log = accesslog.AccessLog(files=list(lines))
            getattr(log, other)()
            return log

        compare(make, method, key, statement)


@by_scan
def test_long_comparison_with_the_plain_scan(long_run, method, statement):
    if not long_run:
        pytest.skip("long run: pass --long")
    for seed in range(1000, 1040):
        lines = empty_lines_between(varied_lines(seed, 5000, errors=seed % 4 == 0, mutate=0.3), seed)
        for key in KEYS:
            compare(list_log(lines), method, key, statement)


# --- reading the file the object opened ----------------------------------------------------

@by_scan
def test_line_ends_over_many_read_blocks(tmp_path, method, statement):
    # A log of several read blocks: first a stretch of lone "\r" ends longer than a block (blocks
    # with no "\n" at all), then ends of every kind mixed, then "\n" only; every fifth line not of
    # the ordinary shape (its size "-"), so that its end is searched for apart from matching it.
    rng = random.Random(5)

    def row(i):
        return line(ip="10.0.%d.%d" % (i % 5, i % 11), request="GET /p%d?x=%d HTTP/1.1" % (i % 7, i),
                    size="-" if i % 5 == 0 else str(i), refer="http://example.com/from/page-%d" % (i % 17),
                    agent="Mozilla/5.0 (agent %d)" % (i % 13))
    ends = ["\r"] * 1800 + [rng.choice(["\n", "\r\n", "\r"]) for _ in range(1800)] + ["\n"] * 600
    data = "".join(row(i) + end for i, end in enumerate(ends))
    block = 1 << 15
    assert len(data) > 8 * block and "\n" not in data[:4 * block]
    path = tmp_path / "ends.log"
    path.write_bytes(data.encode())
    saved = accesslog._scan_limits(read_block=block)
    try:
        ours, err = compare(lambda: accesslog.AccessLog(str(path)), method, None, statement)
    finally:
        accesslog._scan_limits(**saved)
    assert err is None
    assert sum(r["qts"] for r in ours.records.values()) == len(ends) - len(ends) // 5


@pytest.mark.parametrize("later", ["03:51:46", "23:59:59", "00:00:00", "23:59:60", "23:59:61", "24:00:00",
                                   "03:60:00", "3:5:9", "03:51:45.5", "03:51", "\u0660\u0663:51:45"])
@by_scan
def test_later_times_of_the_same_day(write_log, method, statement, later):
    # Lines of one day, read from a file: the day of the first is taken again with each other time.
    lines = [line(ip="1.1.1.1", when="07/Dec/2026:03:51:45 +0000"),
             line(ip="2.2.2.2", when="07/Dec/2026:%s +0000" % later, request="GET /b HTTP/1.1"),
             line(ip="3.3.3.3", when="07/Dec/2026:03:51:47 +0000", request="GET /c HTTP/1.1"),
             line(ip="4.4.4.4", when="08/Dec/2026:%s +0000" % later, request="GET /d HTTP/1.1")]
    path = write_log(lines)
    compare(lambda: accesslog.AccessLog(path), method, None, statement)


@by_scan
def test_line_ends_around_the_agent(tmp_path, method, statement):
    # Where a carriage return or line feed meets the agent's closing quote, read from a file:
    # what splitting at "\n", "\r\n" and "\r" gives is what is counted.
    def row(i, agent="curl/7.1"):
        return line(ip="10.0.0.%d" % i, request="GET /p%d HTTP/1.1" % (i % 3), agent=agent).encode()
    endings = [b"\n", b"\r\n", b"\r", b"\"\n", b"\r\"\n", b" \n", b"x\r\n"]
    inner = [b"", b"a\rb", b"a\nb", b"a\r\nb", b"\r", b"\xc3\xa9\r"]
    for end in endings:
        for mid in inner:
            body = b"".join(row(i, "agent %d " % i)[:-1] + mid + b'"' + end for i in range(6))
            path = tmp_path / "ends.log"
            path.write_bytes(row(0) + b"\n" + body + row(9))  # the last line without an end
            _, err = compare(lambda: accesslog.AccessLog(str(path)), method, None, statement)
            assert err is None, (end, mid)


@by_scan
def test_fields_after_the_request_broken_at_every_position(tmp_path, method, statement):
    # From the request's closing quote to the agent's opening one, each byte replaced by one that
    # ends the line, ends a field early or breaks the shape ("-" as the size, as some servers
    # write it), read from a file among ordinary lines: what the host's own parsing gives.
    base = line(ip="10.0.0.1", request="GET /a?b=1 HTTP/1.1", status="404", size="1234", refer="http://x.example/r",
                agent="curl/8.5")
    start, end = base.index('" 404'), base.index('"curl') + 1
    rows = [base]
    for i in range(start, end):
        for c in ("-", "\r", "\n", "x", '"', " ", "\u00e9"):
            rows.append(base[:i] + c + base[i + 1:])
            rows.append(line(ip="10.0.0.%d" % (i % 7 + 2), request="GET /c%d HTTP/1.1" % (i % 3)))
    path = tmp_path / "tails.log"
    path.write_bytes("\n".join(rows).encode() + b"\n")
    _, err = compare(lambda: accesslog.AccessLog(str(path)), method, None, statement)
    assert err is None
