"""The time view: `AccessLog.timeline`, requests per hour by status class, filled by
the same pass as the records (compared with a line-by-line statement of it)."""
import re

import pytest

import accesslog
import reference_scan
from conftest import line
from scan_inputs import varied_lines

SCANS = [("ngx", reference_scan.ngx), ("ngx_path", reference_scan.ngx_path)]


def expected_timeline(lines, p, statement, searchkey=None, timeline=None):
    """Per counted line: timeline[lasttime[:13]][class] += 1, class by the record's counters."""
    timeline = {} if timeline is None else timeline
    for text in lines:
        for rec in statement([text], p, {}, searchkey).values():  # one record at most
            cls = 3 if rec["5xx"] else 2 if rec["4xx"] else 1 if rec["3xx"] else 0
            timeline.setdefault(rec["lasttime"][:13], [0, 0, 0, 0])[cls] += 1
    return timeline


def scanned(method, files=None, path="", searchkey=None, timeline=None, p=None, records=None):
    log = accesslog.AccessLog(path, files)
    log.timeline = {} if timeline is None else timeline
    if p is not None:
        log.p = p
    if records is not None:
        log.records = records
    getattr(log, method)(searchkey)
    return log


class SearchOnly:
    """A pattern the native scan does not know: every line goes through the host's objects."""
    def __init__(self, p):
        self.search = p.search


LINES = varied_lines(11, 3000)
HOURS = [line(when=f"{d:02d}/Dec/2026:{h:02d}:{m:02d}:00 +0000", status=s)
         for d in (6, 7) for h in range(24) for m, s in ((1, "200"), (2, "302"), (3, "404"), (4, "503"))]


@pytest.mark.parametrize("method,statement", SCANS, ids=[m for m, _ in SCANS])
@pytest.mark.parametrize("source", ["list", "path", "generator", "host pattern"])
@pytest.mark.parametrize("lines,searchkey", [(LINES, None), (LINES, "/a"), (HOURS, None)],
                         ids=["varied", "varied, searched", "48 hours"])
def test_timeline_counts_each_counted_line_in_its_hour_and_class(write_log, method, statement, source, lines,
                                                                  searchkey):
    p = accesslog.AccessLog(files=["x"]).p
    if method == "ngx_path" and searchkey:
        searchkey = "10.0.0.1"
    kw = {"list": dict(files=lines), "path": dict(path=write_log(lines)),
          "generator": dict(files=(t for t in lines)), "host pattern": dict(files=lines, p=SearchOnly(p))}[source]
    log = scanned(method, searchkey=searchkey, **kw)
    want = expected_timeline(lines, p, statement, searchkey)
    assert reference_scan.snapshot(log.timeline) == reference_scan.snapshot(want)
    # Keys in the order the hours first came; the four counts add up to the records' hits.
    assert sum(map(sum, log.timeline.values())) == sum(r["qts"] for r in log.records.values())
    if lines is HOURS:
        assert len(log.timeline) == 48 and all(v == [1, 1, 1, 1] for v in log.timeline.values())


@pytest.mark.parametrize("method,statement", SCANS, ids=[m for m, _ in SCANS])
def test_timeline_adds_to_what_it_holds_and_records_of_other_shapes_are_counted_too(method, statement):
    p = accesslog.AccessLog(files=["x"]).p
    lines = [line(ip="1.2.3.4", status="500"), line(ip="10.0.0.1", when="07/Dec/2026:04:00:00 +0000")] * 3
    start = {"2026-12-07 03": [10, 0, 0, 1]}
    # A record the caller put there with a float count is updated through the host's objects.
    key = "1.2.3.4" if method == "ngx" else ""
    odd = dict(reference_scan.ngx([line()], p, {})["1.2.3.4"], qts=0.5)
    if method == "ngx_path":
        odd["ips"] = {}
    log = scanned(method, files=lines, timeline=dict(start), records={key: odd})
    assert log.records[key]["qts"] == (3.5 if method == "ngx" else 6.5)  # (every path here is "/")
    assert log.timeline == expected_timeline(lines, p, statement, timeline={"2026-12-07 03": [10, 0, 0, 1]})
    assert log.timeline == {"2026-12-07 03": [10, 0, 0, 4], "2026-12-07 04": [3, 0, 0, 0]}


@pytest.mark.parametrize("method", ["ngx", "ngx_path"])
def test_timeline_after_an_error_holds_the_lines_before_it(write_log, method):
    lines = HOURS[:100]

    def source():
        for i, text in enumerate(lines):
            if i == 70:
                raise OSError("disk gone")
            yield text

    log = accesslog.AccessLog(files=source())
    log.timeline = {}
    with pytest.raises(OSError):
        getattr(log, method)()
    assert sum(map(sum, log.timeline.values())) == sum(r["qts"] for r in log.records.values()) == 70
    assert len(log.timeline) == 18  # four lines an hour: 17 whole hours and two lines of the 18th
    # An undecodable line in a file: the lines before it are in both.
    path = write_log(lines[:30])
    with open(path, "ab") as f:
        f.write(b"\xff\n" + "\n".join(lines[30:]).encode())
    log = accesslog.AccessLog(path)
    log.timeline = {}
    with pytest.raises(UnicodeDecodeError):
        getattr(log, method)()
    assert sum(map(sum, log.timeline.values())) == sum(r["qts"] for r in log.records.values()) == 30


@pytest.mark.parametrize("value,error", [
    ([], "AccessLog.timeline must be a dict or None, not list"),
    ({"2026-12-07 03": (0, 0, 0, 0)}, "timeline['2026-12-07 03'] holds (0, 0, 0, 0), not a list of four counts"),
    ({"2026-12-07 03": [0, 0]}, "timeline['2026-12-07 03'] holds [0, 0], not a list of four counts"),
])
def test_timeline_of_the_wrong_shape_is_refused(value, error):
    log = accesslog.AccessLog(files=[line()])
    log.timeline = value
    with pytest.raises(TypeError, match=re.escape(error)):
        log.ngx()


def test_timeline_is_none_by_default_and_left_alone():
    log = accesslog.AccessLog(files=[line()])
    assert log.timeline is None and accesslog.AccessLog.timeline is None
    log.ngx()
    assert log.timeline is None
