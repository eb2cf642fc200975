"""The per-path scan, `AccessLog.ngx_path`.

The cases run on both scans alike, against their plain statement, are in
test_scans_differential.py."""
import pytest

import accesslog
import reference_scan
from conftest import line
from reference_scan import compare, snapshot


def ngx_path(lines, *args):
    return accesslog.AccessLog(files=list(lines)).ngx_path(*args)


def test_two_lines_of_one_path():
    records = ngx_path([
        line(ip="1.2.3.4", when="07/Dec/2026:03:51:45 +0000", request="GET /a/?x=1 HTTP/1.1",
             status="200", size="10", agent="curl"),
        line(ip="5.6.7.8", when="07/Dec/2026:03:52:00 +0000", request="POST /a#top HTTP/1.1",
             status="500", size="5", agent="-"),
    ])
    assert snapshot(records) == snapshot({"/a": {
        "3xx": 0, "4xx": 0, "5xx": 1, "qts": 2, "post": 1, "body_bytes": 15, "ua": "curl",
        "lasttime": "2026-12-07 03:52:00", "ips": {"1.2.3.4": 1, "5.6.7.8": 1}}})


@pytest.mark.parametrize("request_field, path", [
    ("GET /index.php?a=1 HTTP/1.1", "/index.php"),
    ("GET /docs/ HTTP/1.1", "/docs"),
    ("GET /a//?x HTTP/1.1", "/a"),
    ("GET / HTTP/1.1", ""),
    ("GET /?x=1 HTTP/1.1", ""),
    ("GET //// HTTP/1.1", ""),
    ("-", ""),
    ("", ""),
    ("GET  /x HTTP/1.1", ""),
    ("GET /a#f?b HTTP/1.1", "/a"),
    ("GET /a?x#f HTTP/1.1", "/a"),
    ("GET /a/b/#x HTTP/1.1", "/a/b"),
    ("GET /A HTTP/1.1", "/A"),
    ("GET /a%2Fb/ HTTP/1.1", "/a%2Fb"),
    ("GET /a//b HTTP/1.1", "/a//b"),
    ("OPTIONS * HTTP/1.1", "*"),
    ("GET http://h/x/?y HTTP/1.1", "http://h/x"),
    ("GET /\xe9t\xe9/ HTTP/1.1", "/\xe9t\xe9"),
    ("GET ?a HTTP/1.1", ""),
])
def test_path_of_the_request(request_field, path):
    records = ngx_path([line(request=request_field)])
    assert list(records) == [path]
    assert reference_scan.path_of(accesslog.AccessLog(files=[line(request=request_field)]).p.search(
        line(request=request_field)).group("request")) == path


def test_path_cut_at_every_position(write_log):
    # "#" and "?" at every place of targets up to 70 characters, ending in "/" or not, read from
    # a file and from a list.
    targets = []
    for n in range(1, 70):
        for cut in ("?", "#", "/?", "#?x", ""):
            for at in sorted({0, 1, n // 2, n - 1, n}):
                body = "/" + "".join(chr(97 + (i % 26)) for i in range(n))
                targets.append(body[:at + 1] + cut + body[at + 1:] + ("/" if n % 3 == 0 else ""))
    lines = [line(request=f"GET {t} HTTP/1.1") for t in targets]
    expect = [reference_scan.path_of(t) for t in targets]
    for log in (accesslog.AccessLog(write_log(lines)), accesslog.AccessLog(files=lines)):
        assert list(log.ngx_path()) == list(dict.fromkeys(expect))


def test_long_targets_read_from_a_file(write_log):
    # Targets around the length past which an ordinary line is found the ordinary way.
    lengths = [1000, 1010, 1011, 1012, 1013, 1014, 1020, 1030, 5000]
    lines = [line(ip="1.1.1.%d" % i, request="GET /%s HTTP/1.1" % ("x" * n)) for i, n in enumerate(lengths)]
    records = accesslog.AccessLog(write_log(lines + lines[:2])).ngx_path()
    assert [len(k) - 1 for k in records] == lengths
    assert [r["qts"] for r in records.values()] == [2, 2] + [1] * (len(lengths) - 2)


def test_request_split_read_from_a_file(write_log):
    # Methods and targets of every length around the reading width, with zero to four blanks.
    requests = [method + sep + "/" + "t" * n + rest
                for method in ("", "GET", "POST", "M" * 15, "M" * 16, "M" * 17, "M" * 33)
                for n in (0, 14, 15, 16, 30, 31)
                for sep, rest in ((" ", " HTTP/1.1"), (" ", ""), ("", ""), (" ", " " + "p" * 20), (" ", " a b"),
                                  ("  ", " x"), (" ", " "))]
    lines = [line(ip="10.0.%d.%d" % divmod(i, 250), request=r, agent="a%d" % i) for i, r in enumerate(requests)]
    path = write_log(lines)
    for make in (lambda: accesslog.AccessLog(path), lambda: accesslog.AccessLog(files=lines)):
        ours, err = compare(make, "ngx_path")
        # every "POST" request but those without a blank after the method
        assert err is None and sum(r["post"] for r in ours.records.values()) == 6 * 6


def test_paths_in_first_seen_order_and_case_kept():
    records = ngx_path([line(request="GET /b HTTP/1.1"), line(request="GET /A HTTP/1.1"),
                        line(request="GET /a HTTP/1.1"), line(request="GET /a/ HTTP/1.1"),
                        line(request="GET /b?x HTTP/1.1")])
    assert [(k, r["qts"]) for k, r in records.items()] == [("/b", 2), ("/A", 1), ("/a", 2)]


def test_addresses_counted_per_path_in_first_seen_order():
    records = ngx_path([
        line(ip="5.5.5.5", request="GET /a HTTP/1.1"),
        line(ip="1.1.1.1", request="GET /a HTTP/1.1"),
        line(ip="5.5.5.5", request="GET /a?x HTTP/1.1"),
        line(ip="1.1.1.1", request="GET /b HTTP/1.1"),
        line(ip="5.5.5.5", request="GET /a/ HTTP/1.1"),
        line(ip="01.1.1.1", request="GET /a HTTP/1.1"),
    ])
    assert snapshot(records["/a"]["ips"]) == snapshot({"5.5.5.5": 3, "1.1.1.1": 1, "01.1.1.1": 1})
    assert records["/b"]["ips"] == {"1.1.1.1": 1}
    assert records["/a"]["ips"] is not records["/b"]["ips"]
    assert list(records["/a"]) == ["3xx", "4xx", "5xx", "qts", "post", "body_bytes", "ua",
                                   "lasttime", "ips"]


def test_post_agent_and_last_visit_rules():
    r = ngx_path([
        line(request="POST / HTTP/1.1", agent="a", when="07/Dec/2026:10:00:00 +0000"),
        line(request="post / HTTP/1.1", agent="-", when="07/Dec/2026:09:00:00 +0000"),
    ])[""]
    assert (r["post"], r["ua"], r["lasttime"]) == (1, "a", "2026-12-07 09:00:00")


ADDRESS_LINES = [
    line(ip="1.2.3.4", request="GET /a HTTP/1.1"),
    line(ip="5.6.7.8", request="GET /a HTTP/1.1"),
    line(ip="1.2.3.4", request="GET /b HTTP/1.1"),
    line(ip="01.2.3.4", request="GET /c HTTP/1.1"),
    line(ip="999.0.0.1", request="GET /d HTTP/1.1"),
    line(ip="2001:db8::bdb7", request="GET /e HTTP/1.1"),
    line(ip="2001:db8::8df7", request="GET /e HTTP/1.1"),
    line(ip="::ffff:192.0.2.7", request="GET /f HTTP/1.1"),
    line(ip="fe80::1%eth0", request="GET /g HTTP/1.1"),
    line(ip="dead:beef", request="GET /h HTTP/1.1"),
]


@pytest.mark.parametrize("key, expect", [
    ("1.2.3.4", {"/a": {"1.2.3.4": 1}, "/b": {"1.2.3.4": 1}}),
    ("01.2.3.4", {"/c": {"01.2.3.4": 1}}),
    ("999.0.0.1", {"/d": {"999.0.0.1": 1}}),
    ("9.9.9.9", {}),
    ("1.2.3.4\n", {}),
    # IPv6 addresses by the host's ipaddress rules, compared as text
    ("2001:db8::bdb7", {"/e": {"2001:db8::bdb7": 1}}),
    ("::ffff:192.0.2.7", {"/f": {"::ffff:192.0.2.7": 1}}),
    ("2001:DB8::BDB7", {}),
    ("2001:db8:0::bdb7", {}),
    ("::1", {}),
])
def test_address_key_keeps_one_clients_lines(key, expect):
    records = ngx_path(ADDRESS_LINES, key)
    assert {k: r["ips"] for k, r in records.items()} == expect


@pytest.mark.parametrize("key", [None, "", "/a", "1.2.3", "1.2.3.4.5", " 1.2.3.4", "(", 0,
                                 "dead:beef", ":", "2001:db8::g", "1:2:3:4:5:6:7:8:9", " ::1", "::1\n"])
def test_other_keys_count_everything(key):
    records = ngx_path(ADDRESS_LINES, key)
    assert snapshot(records) == snapshot(ngx_path(ADDRESS_LINES))
    assert sum(r["qts"] for r in records.values()) == len(ADDRESS_LINES)


@pytest.mark.parametrize("key", [5, b"1.2.3.4", ["1.2.3.4"]])
def test_key_that_is_not_text(key):
    log = accesslog.AccessLog(files=list(ADDRESS_LINES))
    with pytest.raises(TypeError):
        log.ngx_path(key)
    assert log.records == {}


def test_keyword_and_return_value():
    log = accesslog.AccessLog(files=list(ADDRESS_LINES))
    assert log.ngx_path(searchkey="5.6.7.8") is log.records
    assert list(log.records) == ["/a"]


def test_bad_time_leaves_the_path_without_the_address():
    log = accesslog.AccessLog(files=[
        line(ip="1.1.1.1", request="GET /a HTTP/1.1"),
        line(ip="2.2.2.2", request="GET /a HTTP/1.1", when="07/Dec/2026:03:51:45.5 +0000"),
        line(ip="3.3.3.3", request="GET /b HTTP/1.1"),
    ])
    with pytest.raises(ValueError):
        log.ngx_path()
    assert list(log.records) == ["/a"]
    assert log.records["/a"]["ips"] == {"1.1.1.1": 1} and log.records["/a"]["qts"] == 1


def test_bad_time_on_a_new_path():
    log = accesslog.AccessLog(files=[line(request="GET /a HTTP/1.1"),
                                     line(request="GET /n HTTP/1.1", when="30/Feb/2026:03:51:45 +0000")])
    with pytest.raises(ValueError):
        log.ngx_path()
    assert log.records["/n"] == {"3xx": 0, "4xx": 0, "5xx": 0, "qts": 0, "post": 0,
                                 "body_bytes": 0, "ua": "", "lasttime": "", "ips": {}}


def test_list_twice_and_file_twice(write_log):
    lines = [line(request="GET /a HTTP/1.1"), line(ip="5.6.7.8", request="GET /a HTTP/1.1")]
    log = accesslog.AccessLog(files=lines)
    log.ngx_path()
    log.ngx_path()
    assert log.records["/a"]["qts"] == 4 and log.records["/a"]["ips"] == {"1.2.3.4": 2, "5.6.7.8": 2}
    log = accesslog.AccessLog(write_log(lines))
    first = snapshot(log.ngx_path())
    assert snapshot(log.ngx_path()) == first


def test_address_record_met_by_the_path_scan():
    # An address key equal to a path ("" here) has no "ips": the path scan updates the
    # counters and then fails on it.
    log = accesslog.AccessLog(files=[line(ip="host.example", request="GET /x HTTP/1.1"),
                                     line(request="GET / HTTP/1.1", status="404")])
    log.ngx()
    with pytest.raises(KeyError):
        log.ngx_path()
    r = log.records[""]
    assert (r["qts"], r["4xx"], "ips" in r) == (2, 1, False)


def test_scan_after_the_ranking_fails_on_the_address_list():
    log = accesslog.AccessLog(files=[line(request="GET /a HTTP/1.1")] * 3)
    log.ngx_path()
    try:
        log.sort_path()
    except NotImplementedError:
        pytest.skip("the per-path ranking is not built yet")
    assert isinstance(log.records["/a"]["ips"], list)
    with pytest.raises(TypeError):
        log.ngx_path()
    assert log.records["/a"]["qts"] == 4


# --- records that the caller or an earlier step left -------------------------------------

def test_address_counts_held_by_two_records():
    # Records that the caller put in place are updated as the lines come, even when two paths
    # share one "ips" dictionary.
    def make():
        log = accesslog.AccessLog(files=[line(ip="1.1.1.1", request="GET /a HTTP/1.1"),
                                         line(ip="2.2.2.2", request="GET /b HTTP/1.1"),
                                         line(ip="3.3.3.3", request="GET /a HTTP/1.1")])
        shared = {}
        for path in ("/a", "/b"):
            log.records[path] = {"3xx": 0, "4xx": 0, "5xx": 0, "qts": 0, "post": 0,
                                 "body_bytes": 0, "ua": "", "lasttime": "", "ips": shared}
        return log

    ours, _ = compare(make, "ngx_path")
    assert list(ours.records["/a"]["ips"]) == ["1.1.1.1", "2.2.2.2", "3.3.3.3"]


def test_scan_over_a_record_whose_addresses_became_a_list():
    # What the per-path ranking leaves: "ips" as a list. Meeting that path again fails when the
    # address is counted, after the record's counters took the line.
    def make():
        log = accesslog.AccessLog(files=[line(request="GET /b HTTP/1.1"),
                                         line(request="GET /a HTTP/1.1"),
                                         line(request="GET /c HTTP/1.1")])
        log.records["/a"] = {"3xx": 0, "4xx": 0, "5xx": 0, "qts": 3, "post": 0, "body_bytes": 0,
                             "ua": "", "lasttime": "", "ips": [("1.2.3.4", 3)]}
        return log

    ours, err = compare(make, "ngx_path")
    assert isinstance(err, TypeError)
    assert list(ours.records) == ["/a", "/b"] and ours.records["/a"]["qts"] == 4


def test_records_seen_while_the_scan_runs():
    # The source's own code, run between its items, sees every record whole: new records with
    # their "ips" a dictionary of the addresses counted so far, as counting line by line leaves them.
    lines = [line(ip="10.0.0.%d" % (i % 4), request="GET /p%d HTTP/1.1" % (i % 3)) for i in range(14)]
    seen = []

    def source():
        for k, text in enumerate(lines):
            seen.append((k, snapshot(log.records)))
            yield text

    log = accesslog.AccessLog(files=source())
    log.ngx_path()
    assert len(seen) == len(lines)
    assert seen[0] == (0, snapshot({}))
    for k, got in seen[1:]:
        twin = accesslog.AccessLog(files=lines[:k])
        err, want = reference_scan.run(reference_scan.ngx_path, twin)
        assert err is None and got == snapshot(want), k
