"""The log object (construction, line pattern) and the two value helpers."""
import io
import re
import time

import pytest

import accesslog
from conftest import line
from reference_scan import convert_bytes as ref_convert_bytes
from reference_scan import parse_time as ref_parse_time

LINE_PATTERN = (
    r'(?P<ip>[\d.]*|(?<!\S)[0-9A-Fa-f.:]*:[0-9A-Fa-f.:]*)\s+-\s+-\s+\[(?P<date>\d+)/(?P<month>\w+)/(?P<year>\d+)\:(?P<day_time>\S+)'
    r'\ [\S]+\]\ \"(?P<method>\S+)?[\s]?(?P<request>\S+)?.*?\"\ (?P<status>\d+)\ '
    r'(?P<body_bytes>\d+)\s\"(?P<refer>\S+)\"\s\"(?P<agent>.+)\"')

FRAGMENTS = {
    "date_regex": r"?P<date>\d+", "month_regex": r"?P<month>\w+", "year_regex": r"?P<year>\d+",
    "day_time_regex": r"?P<day_time>\S+", "ip_regex": r"?P<ip>[\d.]*|(?<!\S)[0-9A-Fa-f.:]*:[0-9A-Fa-f.:]*", "time_regex": r"?P<time>.+",
    "method_regex": r"?P<method>\S+", "request_regex": r"?P<request>\S+",
    "status_regex": r"?P<status>\d+", "body_bytes_regex": r"?P<body_bytes>\d+",
    "refer_regex": r"?P<refer>\S+", "agent_regex": r"?P<agent>.+",
}


# --- construction ----------------------------------------------------------

def test_no_arguments_opens_the_empty_path():
    with pytest.raises(FileNotFoundError) as e:
        accesslog.AccessLog()
    assert e.value.filename == ""


def test_missing_file_raises_the_error_of_open(tmp_path):
    missing = str(tmp_path / "missing.log")
    with pytest.raises(FileNotFoundError) as e:
        accesslog.AccessLog(missing)
    assert e.value.filename == missing


@pytest.mark.parametrize("files", [[], (), "", None, 0])
def test_false_files_opens_the_path(write_log, files):
    path = write_log([line()])
    log = accesslog.AccessLog(path, files=files)
    assert isinstance(log.file, io.TextIOWrapper)
    assert log.file.name == path and log.file.mode == "r" and not log.file.closed
    # Opened, not read.
    assert log.file.tell() == 0
    assert log.path is path


def test_true_files_never_opens_the_path(tmp_path):
    lines = [line()]
    log = accesslog.AccessLog(str(tmp_path / "missing.log"), files=lines)
    assert log.file is lines
    gen = iter(lines)
    assert accesslog.AccessLog(files=gen).file is gen


def test_attributes_in_order(write_log):
    path = write_log([line()])
    log = accesslog.AccessLog(path)
    assert list(vars(log)) == ["path", "file", "records", "p"]
    assert log.records == {} and type(log.records) is dict
    other = accesslog.AccessLog(path)
    assert other.records is not log.records


def test_keywords_and_positions(tmp_path):
    lines = [line()]
    a = accesslog.AccessLog("x", lines)
    b = accesslog.AccessLog(path="x", files=lines)
    assert (a.path, a.file) == (b.path, b.file) == ("x", lines)
    with pytest.raises(TypeError):
        accesslog.AccessLog("x", lines, 3)
    with pytest.raises(TypeError):
        accesslog.AccessLog(fils=lines)


def test_pattern_text_and_flags():
    log = accesslog.AccessLog(files=[line()])
    assert isinstance(log.p, re.Pattern)
    assert log.p.pattern == LINE_PATTERN
    assert log.p.flags & re.VERBOSE
    assert log.p.flags == re.compile(LINE_PATTERN, re.VERBOSE).flags


def test_fragments_are_module_texts():
    for name, value in FRAGMENTS.items():
        assert getattr(accesslog, name) == value, name


def test_replaced_fragment_affects_later_objects(monkeypatch):
    before = accesslog.AccessLog(files=[line()])
    monkeypatch.setattr(accesslog, "agent_regex", r'?P<agent>[^"]+')
    monkeypatch.setattr(accesslog, "time_regex", "(unused")
    after = accesslog.AccessLog(files=[line()])
    assert after.p.pattern == LINE_PATTERN.replace(r"(?P<agent>.+)", r'(?P<agent>[^"]+)')
    assert before.p.pattern == LINE_PATTERN
    # The scans use the object's own pattern.
    tail = line(agent='curl" "extra')
    assert accesslog.AccessLog(files=[tail]).ngx()["1.2.3.4"]["ua"] == "curl"
    before.file = [tail]
    assert before.ngx()["1.2.3.4"]["ua"] == 'curl" "extra'
    monkeypatch.undo()
    assert accesslog.AccessLog(files=[tail]).ngx()["1.2.3.4"]["ua"] == 'curl" "extra'


def test_broken_fragment_fails_construction(monkeypatch):
    monkeypatch.setattr(accesslog, "status_regex", "?P<status>(")
    with pytest.raises(re.error):
        accesslog.AccessLog(files=[line()])


# --- line pattern ----------------------------------------------------------

def fields(text):
    m = accesslog.AccessLog(files=[text]).p.search(text)
    return None if m is None else m.groupdict()


def test_pattern_reads_a_full_line():
    text = ('192.168.1.5 - - [07/Dec/2026:03:51:45 +0000] "GET /index.php?a=1 HTTP/1.1" 200 612 '
            '"-" "Mozilla/5.0 (X11)"')
    assert fields(text) == {
        "ip": "192.168.1.5", "date": "07", "month": "Dec", "year": "2026", "day_time": "03:51:45",
        "method": "GET", "request": "/index.php?a=1", "status": "200", "body_bytes": "612",
        "refer": "-", "agent": "Mozilla/5.0 (X11)"}


@pytest.mark.parametrize("text, expect", [
    (line(request="-"), {"method": "-", "request": None}),
    (line(request=""), {"method": None, "request": None}),
    (line(request="GET  /x HTTP/1.1"), {"method": "GET", "request": None}),
    (line(agent='curl" "extra'), {"agent": 'curl" "extra'}),
    (line(ip="2001:db8::1"), {"ip": "2001:db8::1"}),
    (line(ip="::ffff:10.0.0.1"), {"ip": "::ffff:10.0.0.1"}),
    (line(ip="[::1]"), {"ip": ""}),
    (line(ip="host.example"), {"ip": ""}),
    ("prefix " + line(), {"ip": "1.2.3.4"}),
    (line() + "\n", {"agent": "curl/7.1"}),
])
def test_pattern_fields(text, expect):
    got = fields(text)
    assert {k: got[k] for k in expect} == expect


@pytest.mark.parametrize("text", [
    '1.2.3.4 - alice [07/Dec/2026:03:51:45 +0000] "GET / HTTP/1.1" 200 5 "-" "-"',
    line(refer=""),
    line(agent=""),
    line(status="-"),
])
def test_pattern_rejects(text):
    assert fields(text) is None


# --- parse_time ------------------------------------------------------------

@pytest.mark.parametrize("args, expect", [
    (("07", "Dec", "2026", "03:51:45"), "2026-12-07 03:51:45"),
    (("07", "DEC", "2026", "03:51:45"), "2026-12-07 03:51:45"),
    (("07", "dec", "2026", "03:51:45"), "2026-12-07 03:51:45"),
    (("7", "Jan", "2026", "3:05:09"), "2026-01-07 03:05:09"),
    (("29", "Feb", "2024", "23:59:59"), "2024-02-29 23:59:59"),
    (("01", "Jan", "1000", "00:00:00"), "1000-01-01 00:00:00"),
    (("31", "Dec", "9999", "23:59:59"), "9999-12-31 23:59:59"),
])
def test_parse_time_values(args, expect):
    assert accesslog.parse_time(*args) == expect


def test_parse_time_keywords():
    assert accesslog.parse_time(date="07", month="Dec", year="2026", log_time="03:51:45") == \
        "2026-12-07 03:51:45"
    with pytest.raises(TypeError):
        accesslog.parse_time("07", "Dec", "2026")


# Inputs outside the usual shape: the answer is whatever the host's time parsing gives.
@pytest.mark.parametrize("args", [
    ("07", "Dec", "2026", "23:59:60"),
    ("07", "Dec", "2026", "23:59:61"),
    ("07", "Dec", "0999", "03:51:45"),
    ("07", "Dec", "2026", " 03:51:45"),
    ("\u0660\u0667", "Dec", "2026", "03:51:45"),
    ("07", "Dec", "\uff12\uff10\uff12\uff16", "03:51:45"),
    (7, "Dec", 2026, "03:51:45"),
    ("07", "Sept", "2026", "03:51:45"),
    ("07", "December", "2026", "03:51:45"),
    ("07", "Foo", "2026", "03:51:45"),
    ("07", "Dec", "2026", "03:51:45.123"),
    ("07", "Dec", "2026", "24:00:00"),
    ("30", "Feb", "2026", "03:51:45"),
    ("29", "Feb", "2100", "03:51:45"),
    ("00", "Dec", "2026", "03:51:45"),
    ("32", "Dec", "2026", "03:51:45"),
    ("07", "Dec", "26", "03:51:45"),
    ("07", "Dec", "20260", "03:51:45"),
    ("07", "Dec", "2026", "03:51"),
    ("07", "Dec", "2026", "03:60:00"),
])
def test_parse_time_as_the_host_parses(args):
    try:
        expect = ("ok", ref_parse_time(*args))
    except ValueError as e:
        expect = ("ValueError", str(e))
    try:
        got = ("ok", accesslog.parse_time(*args))
    except ValueError as e:
        got = ("ValueError", str(e))
    assert got == expect


def test_time_of_day_at_every_byte():
    # Each byte of the time of day replaced by the bytes around the digits and the colon, and
    # every hour, minute and second around their limits: as the host parses it, on a new day and
    # on the day met before.
    times = ["%02d:%02d:%02d" % (h, m, s) for h in range(26) for m in (0, 9, 10, 59, 60) for s in (0, 59, 60, 61, 99)]
    for i in range(8):
        for c in "/0159:;a \x7f\u0660":
            times.append("12:34:56"[:i] + c + "12:34:56"[i + 1:])
    for t in times:
        for day in ("07", "08", "08"):
            try:
                expect = ("ok", ref_parse_time(day, "Dec", "2026", t))
            except ValueError as e:
                expect = ("ValueError", str(e))
            try:
                got = ("ok", accesslog.parse_time(day, "Dec", "2026", t))
            except ValueError as e:
                got = ("ValueError", str(e))
            assert got == expect, t


@pytest.mark.parametrize("text, args", [
    ("2026Foo07 03:51:45", ("07", "Foo", "2026", "03:51:45")),
    ("2026Dec07 03:51:45.5", ("07", "Dec", "2026", "03:51:45.5")),
    ("2026Dec07 24:00:00", ("07", "Dec", "2026", "24:00:00")),
    ("2026Feb30 03:51:45", ("30", "Feb", "2026", "03:51:45")),
])
def test_parse_time_errors_carry_the_host_message(text, args):
    with pytest.raises(ValueError) as host:
        time.strptime(text, "%Y%b%d %H:%M:%S")
    with pytest.raises(ValueError) as ours:
        accesslog.parse_time(*args)
    assert str(ours.value) == str(host.value)


# --- convertBytes ----------------------------------------------------------

@pytest.mark.parametrize("value, expect", [
    (0, "0B"), (0.0, "0B"), (None, "0B"), (False, "0B"),
    (1, "1.00 B"), (1023, "1023.00 B"), (1024, "1.00 KB"), (1536, "1.50 KB"),
    (1048575, "1024.00 KB"), (1048576, "1.00 MB"), (1073741824, "1.00 GB"),
    (1024 ** 4, "1.00 TB"), (1024 ** 5, "1.00 PB"), (1024 ** 6, "1024.00 PB"),
    (1536.0, "1.50 KB"), (True, "1.00 B"),
])
def test_convert_bytes_values(value, expect):
    assert accesslog.convertBytes(value) == expect


@pytest.mark.parametrize("value", [
    2, 999, 1000, 1025, 10 ** 6, 10 ** 9, 2 ** 40 - 1, 2 ** 50 + 1, 2 ** 53, 2 ** 53 + 1,
    2 ** 60 + 12345, 10 ** 18, 2 ** 70, 10 ** 30, 1024 ** 7 - 1, 0.5, 1e-3, 1023.999, 2.5e15,
    1024 ** 3 - 1, 1024 ** 4 - 1, 1024 ** 5 - 1, 1024 ** 6 - 1,
])
def test_convert_bytes_as_the_host_computes(value):
    assert accesslog.convertBytes(value) == ref_convert_bytes(value)


@pytest.mark.parametrize("value, error", [
    (-1, ValueError), (-0.5, ValueError), (10 ** 400, OverflowError), ("12", TypeError),
    (float("nan"), ValueError), (float("inf"), OverflowError),
])
def test_convert_bytes_errors(value, error):
    with pytest.raises(error) as host:
        ref_convert_bytes(value)
    with pytest.raises(error) as ours:
        accesslog.convertBytes(value)
    assert str(ours.value) == str(host.value)


def test_convert_bytes_custom_units():
    units = ["b", "k"]
    assert accesslog.convertBytes(1024 ** 3, units) == "1048576.00 k"
    assert accesslog.convertBytes(bytes=1536, lst=units) == "1.50 k"
    assert accesslog.convertBytes(1536, ("x", "y", "z")) == "1.50 y"
    assert units == ["b", "k"]
    with pytest.raises(IndexError):
        accesslog.convertBytes(5, [])


def test_convert_bytes_default_units_unchanged():
    units = ["B", "KB"]
    accesslog.convertBytes(1024 ** 3, units)
    units.append("changed")
    assert accesslog.convertBytes(1024 ** 6) == "1024.00 PB"
    assert accesslog.convertBytes(1024 ** 5) == "1.00 PB"
    with pytest.raises(TypeError):
        accesslog.convertBytes()
