"""The per-address scan, `AccessLog.ngx`.

The cases run on both scans alike, against their plain statement, are in
test_scans_differential.py."""
import re
import time

import pytest

import accesslog
import reference_scan
from conftest import line
from reference_scan import compare, outcome, snapshot
from scan_inputs import varied_lines


def rec(**kw):
    r = {"3xx": 0, "4xx": 0, "5xx": 0, "qts": 0, "post": 0, "body_bytes": 0, "ua": "", "lasttime": ""}
    r.update({{"k3xx": "3xx", "k4xx": "4xx", "k5xx": "5xx"}.get(k, k): v for k, v in kw.items()})
    return r


def ngx(lines, *args):
    return accesslog.AccessLog(files=list(lines)).ngx(*args)


# --- counting ----------------------------------------------------------------

def test_two_lines_of_one_address():
    records = ngx([
        line(when="07/Dec/2026:03:51:45 +0000", request="POST /login HTTP/1.1", status="302",
             size="0", agent="curl/7.1"),
        line(when="07/Dec/2026:03:52:00 +0000", request="GET /x HTTP/1.1", status="404",
             size="153", agent="-"),
    ])
    assert snapshot(records) == snapshot({"1.2.3.4": rec(
        k3xx=1, k4xx=1, qts=2, post=1, body_bytes=153, ua="curl/7.1",
        lasttime="2026-12-07 03:52:00")})
    assert list(records["1.2.3.4"]) == ["3xx", "4xx", "5xx", "qts", "post", "body_bytes", "ua",
                                        "lasttime"]


def test_returns_the_objects_own_records():
    log = accesslog.AccessLog(files=[line()])
    records = log.records
    assert log.ngx() is records
    log.records = mine = {}
    assert log.ngx() is mine and list(mine) == ["1.2.3.4"]


def test_addresses_in_first_seen_order():
    records = ngx([line(ip="3.3.3.3"), line(ip="1.1.1.1"), line(ip="3.3.3.3"), line(ip="2.2.2.2")])
    assert list(records) == ["3.3.3.3", "1.1.1.1", "2.2.2.2"]
    assert [r["qts"] for r in records.values()] == [2, 1, 1]


@pytest.mark.parametrize("method, post", [("POST", 1), ("post", 0), ("Post", 0), ("POSTX", 0),
                                          ("GET", 0)])
def test_post_is_case_sensitive(method, post):
    assert ngx([line(request=method + " /x HTTP/1.1")])["1.2.3.4"]["post"] == post


@pytest.mark.parametrize("agents, ua", [
    (["curl/7.1", "-"], "curl/7.1"),
    (["-", "-"], ""),
    (["a", "b"], "b"),
    (["a", "-", "-x"], "-x"),
    (["a", 'b" "c'], 'b" "c'),
])
def test_last_real_agent_wins(agents, ua):
    assert ngx([line(agent=a) for a in agents])["1.2.3.4"]["ua"] == ua


def test_lasttime_is_the_last_lines_time_not_the_latest():
    records = ngx([line(when="07/Dec/2026:03:52:00 +0000"), line(when="07/Dec/2026:03:51:45 +0000")])
    assert records["1.2.3.4"]["lasttime"] == "2026-12-07 03:51:45"


def test_zone_offset_is_not_applied():
    records = ngx([line(when="07/Dec/2026:23:30:00 -0700")])
    assert records["1.2.3.4"]["lasttime"] == "2026-12-07 23:30:00"


@pytest.mark.parametrize("ips, keys", [
    (["1.2.3.4", "01.2.3.4"], ["1.2.3.4", "01.2.3.4"]),
    (["host.example", "2001:db8::1"], ["", "2001:db8::1"]),
    (["2001:db8::bdb7", "2001:db8::8df7", "2001:db8::7", "::1", "::ffff:10.0.0.1", "10.0.0.1"],
     ["2001:db8::bdb7", "2001:db8::8df7", "2001:db8::7", "::1", "::ffff:10.0.0.1", "10.0.0.1"]),
    (["\u0661.\u0662.\u0663.\u0664"], ["\u0661.\u0662.\u0663.\u0664"]),
])
def test_address_key_is_the_matched_text(ips, keys):
    assert list(ngx([line(ip=i) for i in ips])) == keys


def test_lines_that_do_not_match_leave_no_trace():
    log = accesslog.AccessLog(files=[
        "", "\n", "garbage", '1.2.3.4 - alice [07/Dec/2026:03:51:45 +0000] "GET / HTTP/1.1" 200 5 "-" "-"',
        line(refer=""), line(agent=""), line(when="07/Dec/2026:03:51:45"),
    ])
    assert log.ngx() == {}
    assert log.ngx() is log.records


def test_text_before_and_after_the_entry():
    records = ngx(["prefix " + line(agent="a"), line(ip="5.6.7.8", agent="b") + ' "extra" tail'])
    assert records["1.2.3.4"]["ua"] == "a"
    assert records["5.6.7.8"]["ua"] == 'b" "extra'


def test_counters_are_unbounded_integers():
    big = 2 ** 64 - 1
    records = ngx([line(size=str(big))] * 3 + [line(size=str(10 ** 40))])
    body = records["1.2.3.4"]["body_bytes"]
    assert type(body) is int and body == 3 * big + 10 ** 40


def test_unicode_digits_in_status_and_size():
    records = ngx([
        line(status="\u0664\u0660\u0664", size="\u0661\u0662\u0663"),  # Arabic-Indic 404, 123
        line(status="\uff15\uff10\uff10", size="\uff17"),  # full-width 500, 7
        line(when="07/Dec/\u0662\u0660\u0662\u0666:03:51:45 +0000"),  # an Arabic-Indic year
    ])
    r = records["1.2.3.4"]
    assert (r["4xx"], r["5xx"], r["body_bytes"], r["qts"]) == (1, 1, 123 + 7 + 612, 3)
    assert r["lasttime"] == "2026-12-07 03:51:45"
    assert type(r["body_bytes"]) is int


# --- search keys ---------------------------------------------------------------

SEARCH_LINES = [
    line(ip="10.0.0.1", request="GET /api/x HTTP/1.1"),
    line(ip="10.0.0.2", request="GET /apiv2 HTTP/1.1"),
    line(ip="10.0.0.3", request="GET /login?next=/api HTTP/1.1"),
    line(ip="10.0.0.4", request="POST /Login HTTP/1.1"),
    line(ip="10.0.0.5", request="-"),
    line(ip="10.0.0.6", request=""),
    line(ip="10.0.0.7", request="GET /x/api HTTP/1.1"),
    line(ip="10.0.0.8", request="GET 1.2.3.4 HTTP/1.1"),
]
ALL = ["10.0.0.%d" % i for i in range(1, 9)]


@pytest.mark.parametrize("key, counted", [
    (None, ALL), ("", ALL),
    ("1.2.3.4", ALL), ("999.0.0.1", ALL), ("1.2.3.4\n", ALL), ("0.0.0.0", ALL),
    ("/api", ["10.0.0.1", "10.0.0.2"]),
    ("/API", []),
    ("/", ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.7"]),
    ("/(", []),
    ("api", ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.7"]),
    ("login", ["10.0.0.3"]),
    ("LOGIN", []),
    ("(?i)login", ["10.0.0.3", "10.0.0.4"]),
    ("^/x", ["10.0.0.7"]),
    ("1.2.3", ["10.0.0.8"]),
    ("1.2.3.4.5", []),
    (" 1.2.3.4", []),
    ("1.2.3.4\n\n", []),
    (".", ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.7", "10.0.0.8"]),
    ("-", []),
])
def test_search_key(key, counted):
    assert list(ngx(SEARCH_LINES, key)) == counted


def test_search_key_by_keyword():
    log = accesslog.AccessLog(files=SEARCH_LINES)
    assert list(log.ngx(searchkey="login")) == ["10.0.0.3"]
    with pytest.raises(TypeError):
        log.ngx("a", "b")


def test_invalid_regex_raises_at_the_first_line_that_reaches_it():
    seen = []

    def source():
        for text in ["garbage", line(ip="10.0.0.5", request="-"), line(ip="10.0.0.1"), line()]:
            seen.append(text)
            yield text

    log = accesslog.AccessLog(files=source())
    with pytest.raises(re.error):
        log.ngx("(")
    assert len(seen) == 3 and log.records == {}


def test_invalid_regex_without_a_line_that_reaches_it():
    assert ngx([line(request="-"), line(request=""), "garbage"], "(") == {}
    assert accesslog.AccessLog(files=iter([])).ngx("[") == {}


@pytest.mark.parametrize("key", [5, b"/api", b"1.2.3.4", ["x"], 1.5])
def test_search_key_that_is_not_text(key):
    log = accesslog.AccessLog(files=[line()])
    with pytest.raises(TypeError):
        log.ngx(key)
    assert log.records == {}


@pytest.mark.parametrize("key", [0, b"", [], None])
def test_false_search_key_of_any_type_counts_everything(key):
    assert list(ngx(SEARCH_LINES, key)) == ALL


# --- errors and the state they leave ------------------------------------------------

def test_bad_time_keeps_earlier_lines_and_enters_the_new_address():
    log = accesslog.AccessLog(files=[
        line(ip="1.1.1.1"), line(ip="2.2.2.2", status="500"),
        line(ip="3.3.3.3", when="30/Feb/2026:03:51:45 +0000"), line(ip="4.4.4.4")])
    with pytest.raises(ValueError) as e:
        log.ngx()
    with pytest.raises(ValueError) as host:
        reference_scan.parse_time("30", "Feb", "2026", "03:51:45")
    assert str(e.value) == str(host.value)
    assert list(log.records) == ["1.1.1.1", "2.2.2.2", "3.3.3.3"]
    assert log.records["2.2.2.2"]["5xx"] == 1
    assert log.records["3.3.3.3"] == rec()


def test_bad_time_leaves_a_known_address_unchanged_by_the_line():
    log = accesslog.AccessLog(files=[line(size="5"), line(size="7", when="07/Foo/2026:03:51:45 +0000")])
    with pytest.raises(ValueError):
        log.ngx()
    assert log.records == {"1.2.3.4": rec(qts=1, body_bytes=5, ua="curl/7.1",
                                          lasttime="2026-12-07 03:51:45")}


def test_error_from_the_source_keeps_what_was_counted():
    def source():
        yield line(ip="1.1.1.1")
        yield line(ip="2.2.2.2")
        raise OSError("disk gone")

    log = accesslog.AccessLog(files=source())
    with pytest.raises(OSError, match="disk gone"):
        log.ngx()
    assert list(log.records) == ["1.1.1.1", "2.2.2.2"]


# --- sources ---------------------------------------------------------------------

def test_file_scanned_twice_finds_nothing_new(write_log):
    log = accesslog.AccessLog(write_log([line(), line(ip="5.6.7.8")]))
    first = snapshot(log.ngx())
    assert log.ngx() is log.records
    assert snapshot(log.records) == first
    assert log.records["1.2.3.4"]["qts"] == 1


def test_list_scanned_twice_counts_twice():
    log = accesslog.AccessLog(files=[line(size="10"), line(ip="5.6.7.8", status="404")])
    log.ngx()
    log.ngx()
    assert log.records["1.2.3.4"]["qts"] == 2 and log.records["1.2.3.4"]["body_bytes"] == 20
    assert log.records["5.6.7.8"]["4xx"] == 2


def test_generator_source_is_consumed():
    log = accesslog.AccessLog(files=(l for l in [line(), line()]))
    assert log.ngx()["1.2.3.4"]["qts"] == 2
    assert log.ngx()["1.2.3.4"]["qts"] == 2


def test_file_opened_by_the_caller(write_log):
    path = write_log([line(), line(ip="5.6.7.8")])
    with open(path) as f:
        log = accesslog.AccessLog("ignored", files=f)
        assert list(log.ngx()) == ["1.2.3.4", "5.6.7.8"]
        assert f.read() == ""


def test_file_partly_read_before_the_scan(write_log):
    path = write_log([line(ip="1.1.1.1"), line(ip="2.2.2.2"), line(ip="3.3.3.3")])
    log = accesslog.AccessLog(path)
    log.file.readline()
    assert list(log.ngx()) == ["2.2.2.2", "3.3.3.3"]


def test_file_positioned_inside_a_line(write_log):
    path = write_log([line(ip="1.1.1.1"), line(ip="2.2.2.2")])

    def make():
        log = accesslog.AccessLog(path)
        log.file.seek(4)  # inside the first line: its tail is the first item read
        return log

    ours, _ = compare(make, "ngx")
    assert list(ours.records) == ["1.1", "2.2.2.2"]


def test_file_replaced_by_a_list(write_log):
    log = accesslog.AccessLog(write_log([line(ip="1.1.1.1")]))
    log.file = [line(ip="2.2.2.2")]
    assert list(log.ngx()) == ["2.2.2.2"]


@pytest.mark.parametrize("newline", ["\r\n", "\r", "\n"])
def test_line_ends_in_a_file(write_log, newline):
    lines = [line(ip="1.1.1.1"), line(ip="2.2.2.2", agent="x y"), line(ip="1.1.1.1", agent="z")]
    log = accesslog.AccessLog(write_log(lines, newline=newline))
    records = log.ngx()
    # Each line end ends a line: no entry swallows the next one.
    assert list(records) == ["1.1.1.1", "2.2.2.2"]
    assert records["1.1.1.1"]["qts"] == 2 and records["1.1.1.1"]["ua"] == "z"


def test_mixed_line_ends_and_no_final_line_end(tmp_path):
    data = "\r".join([line(ip="1.1.1.1")] * 3) + "\r\n" + line(ip="2.2.2.2") + "\n\n" + line(ip="3.3.3.3")
    path = tmp_path / "mixed.log"
    path.write_bytes(data.encode())
    records = accesslog.AccessLog(str(path)).ngx()
    assert [(k, r["qts"]) for k, r in records.items()] == [("1.1.1.1", 3), ("2.2.2.2", 1),
                                                           ("3.3.3.3", 1)]


@pytest.mark.parametrize("agent_len", [1, 15, 16, 17, 40])
def test_agent_bytes_checked_at_every_position(tmp_path, agent_len):
    # A byte that is not UTF-8 anywhere from the agent to the line end, in a line of the
    # ordinary shape otherwise: the error comes at that line, and the line before it is counted.
    # Valid multi-byte characters in the same places are counted as text.
    first = line(ip="1.1.1.1")
    for at in list(range(agent_len)) + ["after"]:
        agent = b"a" * agent_len
        if at == "after":
            bad, good = agent + b'"\xff', agent + "\"\u00e9".encode()
        else:
            bad = agent[:at] + b"\xff" + agent[at + 1:]
            good = (agent[:at] + "\u00e9".encode() + agent[at + 1:]) + b'"'
            bad += b'"'
        head = line(ip="2.2.2.2", agent="").encode()[:-1]
        for tail, fails in ((bad, True), (good, False)):
            path = tmp_path / "agent.log"
            path.write_bytes(first.encode() + b"\n" + head + tail + b"\n")
            log = accesslog.AccessLog(str(path))
            if fails:
                with pytest.raises(UnicodeDecodeError) as e:
                    log.ngx()
                assert e.value.object[e.value.start] == 0xFF, (agent_len, at)
                assert list(log.records) == ["1.1.1.1"], (agent_len, at)
            else:
                want = outcome(*reference_scan.run(reference_scan.ngx, accesslog.AccessLog(str(path))))
                assert outcome(None, log.ngx()) == want, (agent_len, at)
                assert log.records["2.2.2.2"]["ua"].count("\u00e9") == (at != "after"), (agent_len, at)


def test_undecodable_byte(tmp_path):
    # Enough lines before the bad one that the reading is well under way when it comes.
    before = [line(ip="1.1.1.%d" % (i % 200)) for i in range(3000)]
    path = tmp_path / "bad.log"
    path.write_bytes(("\n".join(before) + "\n").encode() + line(ip="6.6.6.6").encode()[:-2] +
                     b"\xff\"\n" + (line(ip="7.7.7.7") + "\n").encode())
    log = accesslog.AccessLog(str(path))
    with pytest.raises(UnicodeDecodeError) as e:
        log.ngx()
    assert e.value.encoding == "utf-8" and e.value.object[e.value.start] == 0xFF
    # What the host's own reading delivers before the error is counted; nothing at or after the
    # bad line is.
    twin = accesslog.AccessLog(str(path))
    err, host = reference_scan.run(reference_scan.ngx, twin)
    assert isinstance(err, UnicodeDecodeError)
    host_counted = sum(r["qts"] for r in host.values())
    counted = sum(r["qts"] for r in log.records.values())
    assert host_counted <= counted <= len(before)
    assert host_counted > 0
    assert "6.6.6.6" not in log.records and "7.7.7.7" not in log.records


def test_non_ascii_text_in_a_file(write_log):
    lines = [line(agent="M\xfcller \u2603", request="GET /\xe9t\xe9 HTTP/1.1"), line(ip="5.6.7.8", refer="\xe9")]
    assert accesslog.AccessLog(write_log(lines)).ngx()["1.2.3.4"]["ua"] == "M\xfcller \u2603"


# --- what the scan calls -----------------------------------------------------------

def test_replaced_parse_time_is_used(monkeypatch):
    seen = []

    def fake(date, month, year, log_time):
        seen.append((date, month, year, log_time))
        return "when"

    monkeypatch.setattr(accesslog, "parse_time", fake)
    records = ngx([line(), line(when="08/Jan/2025:01:02:03 +0100")])
    assert seen == [("07", "Dec", "2026", "03:51:45"), ("08", "Jan", "2025", "01:02:03")]
    assert records["1.2.3.4"]["lasttime"] == "when"


def test_replaced_pattern_is_used():
    log = accesslog.AccessLog(files=[line(), line(ip="5.6.7.8")])
    group = "(%s)" % accesslog.ip_regex
    assert group in log.p.pattern
    log.p = re.compile(log.p.pattern.replace(group, r"(?P<ip>5[\d.]*)"), re.VERBOSE)
    assert list(log.ngx()) == ["5.6.7.8"]


IPV6_CLIENT_LINES = [line(ip=ip, request="GET /%d HTTP/1.1" % i) for i, ip in enumerate(
    ["2001:db8::bdb7", "2001:db8::8df7", "2001:db8::7", "::1", "1.2.3.4", "::ffff:10.0.0.1"])]


def test_former_address_fragment_gives_the_former_keys(monkeypatch, write_log):
    """A caller who puts the former fragment back gets the former keys (tails of
    IPv6 addresses), through the host's search; the default keeps them whole."""
    path = write_log(IPV6_CLIENT_LINES)
    assert list(accesslog.AccessLog(path).ngx()) == [
        "2001:db8::bdb7", "2001:db8::8df7", "2001:db8::7", "::1", "1.2.3.4", "::ffff:10.0.0.1"]
    monkeypatch.setattr(accesslog, "ip_regex", r"?P<ip>[\d.]*")
    for make in (lambda: accesslog.AccessLog(path), lambda: accesslog.AccessLog(files=IPV6_CLIENT_LINES)):
        log, twin = make(), make()
        assert r"(?P<ip>[\d.]*)" in log.p.pattern
        assert snapshot(log.ngx()) == snapshot(reference_scan.ngx(twin.file, twin.p, {}))
        assert list(log.records) == ["7", "1", "1.2.3.4", "10.0.0.1"]


def test_records_subclass_is_updated_through_setdefault():
    class Records(dict):
        calls = 0

        def setdefault(self, key, default=None):
            Records.calls += 1
            return super().setdefault(key, default)

    log = accesslog.AccessLog(files=[line(), line(), line(ip="5.6.7.8")])
    log.records = Records()
    log.ngx()
    assert Records.calls == 3 and list(log.records) == ["1.2.3.4", "5.6.7.8"]


def test_earlier_records_are_added_to():
    log = accesslog.AccessLog(files=[line(size="5")])
    log.records["1.2.3.4"] = rec(qts=10, body_bytes=2 ** 70, ua="old", lasttime="x")
    log.ngx()
    assert log.records["1.2.3.4"] == rec(qts=11, body_bytes=2 ** 70 + 5, ua="curl/7.1",
                                         lasttime="2026-12-07 03:51:45")


# --- reading the file the object opened ------------------------------------------------

def test_scan_after_a_failed_scan_of_the_file_goes_on_after_the_failing_line(write_log):
    lines = [line(ip="1.1.1.1"), line(ip="2.2.2.2", when="07/Foo/2026:03:51:45 +0000"),
             line(ip="3.3.3.3"), line(ip="4.4.4.4")]
    path = write_log(lines)
    ours, twin = accesslog.AccessLog(path), accesslog.AccessLog(path)
    for _ in range(2):
        try:
            ours.ngx()
            err = None
        except ValueError as e:
            err = e
        expect = outcome(*reference_scan.run(reference_scan.ngx, twin))
        assert outcome(err, ours.records) == expect
    assert list(ours.records) == ["1.1.1.1", "2.2.2.2", "3.3.3.3", "4.4.4.4"]


def test_file_read_with_next_before_the_scan(write_log):
    log = accesslog.AccessLog(write_log([line(ip="1.1.1.1"), line(ip="2.2.2.2")]))
    next(log.file)
    assert list(log.ngx()) == ["2.2.2.2"]


def test_closed_file():
    log = accesslog.AccessLog(__file__)
    log.file.close()
    with pytest.raises(ValueError):
        log.ngx()


@pytest.mark.parametrize("how, data", [
    ({"encoding": "latin-1"}, "latin-1"),
    ({"errors": "replace"}, "latin-1"),
    ({"errors": "surrogateescape"}, "latin-1"),
    ({"newline": "\n"}, "utf-8"),
    ({"newline": ""}, "utf-8"),
    ({"newline": "\r"}, "utf-8"),
    ({"newline": "\r\n"}, "utf-8"),
], ids=["encoding-latin-1", "errors-replace", "errors-surrogateescape", "newline-LF-only",
        "newline-untranslated", "newline-CR-only", "newline-CRLF-only"])
def test_file_read_as_the_opened_file_reads(tmp_path, monkeypatch, how, data):
    # The object opens its file with the host's built-in open; whatever that gives is what the
    # scan reads, line by line, as the file object delivers the lines.
    import builtins
    real_open = builtins.open
    text = (line(ip="1.1.1.1", agent="caf\xe9") + "\r" + line(ip="2.2.2.2", agent="x") + "\r\n" +
            line(ip="1.1.1.1", agent="\xff\xfe") + "\n" + line(ip="3.3.3.3") + "\r")
    path = tmp_path / "log"
    path.write_bytes(text.encode(data))
    monkeypatch.setattr(builtins, "open", lambda p: real_open(p, **how))
    ours, err = compare(lambda: accesslog.AccessLog(str(path)), "ngx")
    assert err is None


def test_signal_handler_sees_the_records_so_far():
    # A handler that runs while the scan is under way sees the records as they stand after the
    # lines counted so far, and ends the scan with its error.
    import signal
    if not hasattr(signal, "setitimer"):
        pytest.skip("no interval timer")
    # Long lines, so that the scan passes several points where handlers may run.
    lines = [line(ip="1.1.1.%d" % i, agent="A" * 1500) for i in range(50)] * 8000
    seen = []
    scanning = [True]

    class Stop(Exception):
        pass

    def handler(signum, frame):
        if scanning[0]:
            seen.append(sum(r["qts"] for r in log.records.values()))
            raise Stop

    log = accesslog.AccessLog(files=lines)
    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        started = time.monotonic()
        try:
            log.ngx()
            scanning[0] = False
        except Stop:
            scanning[0] = False
        took = time.monotonic() - started
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    if not seen or (seen[0] == len(lines) and took < 0.2):
        pytest.skip("the scan ended before the timer")
    # The handler ran during the scan (not after it), and saw what was counted before it.
    assert 0 < seen[0] < len(lines)
    assert seen[0] == sum(r["qts"] for r in log.records.values())


def test_record_held_under_two_keys():
    # Records that the caller put in place are updated as the lines come, even when one record
    # object stands under two addresses.
    def make():
        log = accesslog.AccessLog(files=[line(ip="a.1", agent="1", when="07/Dec/2026:03:51:41 +0000"),
                                         line(ip="b.2", agent="2", when="07/Dec/2026:03:51:42 +0000"),
                                         line(ip="a.1", agent="3", when="07/Dec/2026:03:51:43 +0000"),
                                         line(ip="b.2", agent="-", when="07/Dec/2026:03:51:44 +0000")])
        shared = rec()
        log.records[".1"] = shared
        log.records[".2"] = shared
        return log

    ours, _ = compare(make, "ngx")
    assert ours.records[".1"]["ua"] == "3" and ours.records[".1"]["qts"] == 4
    assert ours.records[".1"]["lasttime"] == "2026-12-07 03:51:44"


def test_list_items_with_lone_surrogates():
    lines = [line(agent="\udcff\udcfe"), line(ip="5.6.7.8", request="GET /\ud800 HTTP/1.1")]
    records = ngx(lines)
    assert records["1.2.3.4"]["ua"] == "\udcff\udcfe"
    assert list(ngx(lines, "/\ud800")) == ["5.6.7.8"]


def lines_up_to(offset, end, last_agent_tail=""):
    """ASCII lines joined by `end`, padded so that the line end of the last one starts at byte
    `offset - 1` (or, with a two-byte `last_agent_tail`, that it straddles that byte)."""
    out, size, i = [], 0, 0
    while True:
        nxt = line(ip="10.%d.%d.%d" % (i % 3, i % 5, i % 7), size=str(i)) + end
        if size + len(nxt) + 400 > offset:
            break
        out.append(nxt)
        size += len(nxt)
        i += 1
    bare = line(ip="9.9.9.9", agent="")
    pad = offset - 1 - size - len(bare) - len(last_agent_tail.encode())
    out.append(line(ip="9.9.9.9", agent="x" * pad + last_agent_tail) + end)
    return "".join(out)


@pytest.mark.parametrize("offset", [8192, 65536, 1 << 20])
@pytest.mark.parametrize("end, tail", [("\r\n", ""), ("\r", ""), ("\n", ""), ("\n", "\xe9")])
def test_line_end_at_a_block_boundary(tmp_path, offset, end, tail):
    head = lines_up_to(offset, end, tail)
    assert len(head.encode()) in (offset, offset + 1)
    text = head + line(ip="8.8.8.8") + end + line(ip="7.7.7.7", agent="\u2603" * 3000) + end
    path = tmp_path / "log"
    path.write_bytes(text.encode())
    ours, err = compare(lambda: accesslog.AccessLog(str(path)), "ngx")
    assert err is None and "8.8.8.8" in ours.records and "7.7.7.7" in ours.records
    assert ours.records["9.9.9.9"]["ua"].endswith("x" + tail)


@pytest.mark.parametrize("items, error", [
    ([line(), None, "", 0, line(ip="5.6.7.8")], None),
    ([line(), b"", line(ip="5.6.7.8"), line().encode()], TypeError),
    ([line(), 7], TypeError),
])
def test_items_that_are_not_text(items, error):
    ours, err = compare(lambda: accesslog.AccessLog(files=list(items)), "ngx")
    assert type(err) is (error or type(None))
    assert ours.records["1.2.3.4"]["qts"] == 1


def test_text_subclass_items():
    class Line(str):
        pass

    lines = [Line(line()), line(), Line(line(ip="5.6.7.8", status="500"))]
    ours, err = compare(lambda: accesslog.AccessLog(files=list(lines)), "ngx")
    assert err is None and ours.records["1.2.3.4"]["qts"] == 2


@pytest.mark.parametrize("at", [10, 25000])
def test_state_after_an_error_deep_in_a_long_file(write_log, at):
    lines = varied_lines(77, 30000, mutate=0.05)
    lines.insert(at, line(ip="7.7.7.7", when="31/Sep/2026:00:00:00 +0000"))
    path = write_log(lines)
    ours, err = compare(lambda: accesslog.AccessLog(path), "ngx")
    assert isinstance(err, ValueError) and ours.records["7.7.7.7"]["qts"] == 0


TRICKY = [
    line(request='GET /a" 200 5 "-" "x', agent="agent"),  # a quoted tail inside the request
    line(request="GET"),
    line(request="GET /a"),
    line(request=" /a HTTP/1.1"),
    line(request="  /a HTTP/1.1"),
    line(request="\t/a HTTP/1.1"),
    line(request="G\xc9T /a HTTP/1.1"),
    line(request="GET /a HTTP/1.1", refer="a b"),
    line(request="GET /a HTTP/1.1", status="200\t"),
    "  " + line(ip="1.2.3.4"),
    line(when="07/Dec/2026:03:51:45 +00]00"),
    line(when="07/Dec/2026:03:51:45  +0000"),
    line(agent="\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029 end"),
    line(agent="tab\there"),
    line(agent='"'),
    line(agent='""'),
    line(ip="1.2.3.4", refer='"'),
    line() + line(ip="5.6.7.8"),
    line(ip="1.2.3.4 - - [x] 1.2.3.4"),
    line(request="GET /a HTTP/1.1", size="12 34"),
    line(status="２００", size="٣"),
    line(ip="\u0661.\u0662", when="01/Jan/\u0662\u0660\u0662\u0666:03:51:45 +0000"),
]


@pytest.mark.parametrize("key", [None, "/a", "a", "^$"])
def test_tricky_lines_as_the_plain_scan(write_log, key):
    compare(lambda: accesslog.AccessLog(files=list(TRICKY)), "ngx", key)
    path = write_log(TRICKY)
    ours, err = compare(lambda: accesslog.AccessLog(path), "ngx", key)
    assert err is None


def test_only_line_feed_and_carriage_return_end_lines_in_a_file(write_log):
    agent = "\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029 end"
    records = accesslog.AccessLog(write_log([line(agent=agent)])).ngx()
    assert records["1.2.3.4"]["ua"] == agent and records["1.2.3.4"]["qts"] == 1