"""No public operation leaks references or memory.

Every operation, and every error path, is repeated after a warm-up; then the
number of live objects the collector tracks (`gc.get_objects()`), the memory
that `tracemalloc` traces, and the reference counts of the operation's inputs,
its results and some shared objects (None, True, small integers, record keys)
must not grow over N more repetitions (in at least one of three rounds: the
interpreter's own caches settle at their own pace, a leak grows every round). One reference leaked per call keeps
one object per call alive (at least N more objects or N * 16 more traced
bytes; the bound is N * 8) or raises a reference count by N; the bounds below are a small
fraction of that.
"""
import gc
import json
import os
import socket
import sys
import tracemalloc

import pytest

import accesslog
from accesslog import AccessLog, cIP
from conftest import LocalServer, RequestsToLocal, line

N = 2000            # measured repetitions of a fast operation
N_SLOW = 400        # of an operation that reads a file or ranks with the lists
N_HTTP = 200        # of an update check against the local server
WARM = 50

SHARED = [None, True, False, 0, 1, 2, 3, "qts", "post", "ua", "lasttime", "3xx", "4xx", "5xx",
          "body_bytes", "body_bytes2", "ips", "msg", "", "-", "/", ".", ":", "white", "black"]

LINES = [
    line(ip="10.0.0.1", request="GET /api/a?x=1 HTTP/1.1", status="200", size="512"),
    line(ip="10.0.0.2", request="POST /login HTTP/1.1", status="302", size="0", agent="-"),
    line(ip="10.0.0.1", request="GET /api/b#top HTTP/1.1", status="404", size="153",
         when="07/Dec/2026:03:52:00 +0000"),
    line(ip="10.0.0.3", request="GET / HTTP/1.1", status="503", size="10", agent="Mozilla/5.0 (X11)"),
    line(ip="10.0.0.1", request="-", status="400", size="0", when="07/DEC/2026:03:59:59 +0000"),
    line(ip="10.0.0.4", request="GET /api/a HTTP/1.1", status="200", size="77", agent="b\u00e4r"),
    line(ip="2001:db8::1", request="GET /x HTTP/1.1"),
    'not a log line at all',
    line(ip="10.0.0.1", request="GET   /odd HTTP/1.1") + ' "trailing"',
    line(ip="10.0.0.2", request="GET /api/a HTTP/1.1", status="200", size="9"),
    line(ip="10.0.0.2", request="GET /api/a HTTP/1.1", status="200", size="9"),
]
BAD_DATE = line(ip="10.0.0.9", when="30/Feb/2026:03:51:45 +0000")


class Sink:
    """Standard output that keeps nothing (readIpListTxt prints tracebacks)."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


FIGURES = []  # (test, calls per round, rounds run, objects grown, bytes grown)


@pytest.fixture(scope="module", autouse=True)
def traced():
    tracemalloc.start()
    yield
    tracemalloc.stop()
    worst = max(FIGURES, key=lambda f: f[4] / f[1], default=None)
    print(f"\nreference leaks: {len(FIGURES)} measurements, {sum(f[1] * f[2] for f in FIGURES)} measured "
          f"calls, {sum(f[2] > 1 for f in FIGURES)} needed a second or third round; largest growth per call "
          f"{worst}; most objects {max((f[3] for f in FIGURES), default=None)}")


@pytest.fixture
def quiet(monkeypatch):
    monkeypatch.setattr(sys, "stdout", Sink())


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def settle():
    gc.collect()
    # The interpreter's attribute cache keeps up to 4096 attribute-name texts,
    # found by their address: lookups by names made afresh (as the C API's
    # GetAttrString does) fill it slowly. It is bounded, so it is emptied here.
    sys._clear_type_cache()


def measure(op, n, keep):
    """Growth of live objects, traced bytes and each refcount over n calls."""
    settle()
    objects = len(gc.get_objects())
    refs = refcounts(keep)
    memory = tracemalloc.get_traced_memory()[0]
    for _ in range(n):
        op()
    settle()
    return (len(gc.get_objects()) - objects, tracemalloc.get_traced_memory()[0] - memory,
            [after - before for before, after in zip(refs, refcounts(keep))])


def assert_steady(op, n=N, keep=(), slack_refs=None, rounds=3):
    """Runs op WARM times, then rounds of n calls until one round shows no growth.

    Caches of the interpreter and its libraries settle at their own pace, so a
    round may grow a little; a leak grows in every round.
    """
    keep = list(keep) + SHARED
    slack = n // 20 if slack_refs is None else slack_refs
    for _ in range(WARM):
        op()
    for round in range(1, rounds + 1):
        objects, memory, refs = measure(op, n, keep)
        leaking = [(repr(o)[:60], g) for o, g in zip(keep, refs) if g > slack]
        if objects < n // 20 and memory < n * 8 and not leaking:
            FIGURES.append((os.environ.get("PYTEST_CURRENT_TEST", "?").split(" ")[0], n, round,
                            objects, memory))
            return objects, memory
    assert objects < n // 20, f"{objects} more live objects after {n} calls"
    assert memory < n * 8, f"{memory} more traced bytes after {n} calls"
    assert not leaking, f"reference counts grew after {n} calls: {leaking}"


def raising(error, f, *args, **kw):
    """An operation that must raise `error` every time."""
    def op():
        try:
            f(*args, **kw)
        except error:
            return
        raise AssertionError(f"{f!r} did not raise {error.__name__}")
    return op


# --- the two scans and the two rankings -------------------------------------

@pytest.fixture
def log_file(write_log):
    return write_log(LINES)


@pytest.mark.parametrize("by_path", [False, True], ids=["ngx", "ngx_path"])
@pytest.mark.parametrize("key", [None, "/api", "api|login", "10.0.0.1"])
def test_scan_of_a_file(log_file, by_path, key):
    path = log_file

    def op():
        log = AccessLog(path)
        records = log.ngx_path(key) if by_path else log.ngx(key)
        assert records and records is log.records
    assert_steady(op, N_SLOW, keep=[path, key])


@pytest.mark.parametrize("by_path", [False, True], ids=["ngx", "ngx_path"])
@pytest.mark.parametrize("key", [None, "/api", "api|login", "10.0.0.1"])
def test_scan_of_a_list_again_and_again(by_path, key):
    lines = list(LINES)
    log = AccessLog("", files=lines)
    records = log.records
    scan = log.ngx_path if by_path else log.ngx

    def op():
        assert scan(key) is records
    assert_steady(op, keep=[lines, log, records, key, *lines])
    if not by_path and key is None:
        assert records["10.0.0.1"]["qts"] == 4 * (N + WARM)


@pytest.mark.parametrize("by_path", [False, True], ids=["ngx", "ngx_path"])
def test_scan_of_a_generator(by_path):
    lines = list(LINES)

    def op():
        log = AccessLog("", files=(x for x in lines))
        records = log.ngx_path() if by_path else log.ngx()
        assert len(records) == 5
    assert_steady(op, keep=[lines, *lines])


LIST_CONTENTS = {
    "ipwhites.txt": "10.0.0.1\n10.9.0.0/16\n",
    "ipzhizhu.txt": "10.0.0.3-10.0.0.1\n1.2.3.*\n",
    "ipblacks.txt": "(10.0.0.2|2001:db8::/64)\n",
    "ip_white.json": [[[10, 0, 0, 4], [10, 0, 0, 9]]],
    "ip_black.json": [[[10, 0, 0, 5], [10, 0, 0, 5]]],
}


@pytest.fixture
def lists(lists):
    """The five list files written in tmp_path and reached through the module's readers; the
    requests are not recorded here (a growing record would read as a leak)."""
    lists.record = False
    for name, content in LIST_CONTENTS.items():
        lists.write(name, content)
    return lists


@pytest.mark.parametrize("key", [None, "lasttime", "5xx"])
@pytest.mark.parametrize("marking", [0, 1])
def test_address_ranking(lists, key, marking):
    log = AccessLog("", files=list(LINES))
    records = log.ngx()
    pairs = list(records.items())

    def op():
        ranked = log.sort(key, marking)
        assert len(ranked) == len(records)
    assert_steady(op, N_SLOW if marking else N, keep=[log, records, key, *[r for _, r in pairs]])
    assert all(("msg" in r) == (marking and ip != "1") for ip, r in pairs)


def test_address_ranking_marks_from_the_lists(lists):
    log = AccessLog("", files=[x for x in LINES if "2001:" not in x])
    records = log.ngx()
    records["2001:db9::7"] = {"qts": 1, "body_bytes": 0}
    records["10.0.0.5"] = {"qts": 0, "body_bytes": 0}

    def op():
        assert len(log.sort("qts", 1)) == 6
    assert_steady(op, N_SLOW, keep=[log, records, *records.values()])
    assert {ip: r.get("msg") for ip, r in records.items()} == {
        "10.0.0.1": "white", "10.0.0.2": "black", "10.0.0.3": "zhizhu", "10.0.0.4": "white",
        "2001:db9::7": "", "10.0.0.5": "black"}


def test_path_ranking():
    lines = list(LINES)
    log = AccessLog("", files=lines)

    def op():
        log.records = {}
        log.ngx_path()
        ranked = log.sort_path()
        assert [p for p, _ in ranked] == ["/api/a", "", "/login", "/api/b", "/x"]
    assert_steady(op, keep=[log, lines])


def test_path_key_of_the_address_ranking(lists):
    log = AccessLog("", files=list(LINES))

    def op():
        log.records = {}
        log.ngx_path()
        assert len(log.sort("path", 1)) == 5
    assert_steady(op, keep=[log, "path"])


# --- readers -----------------------------------------------------------------

LIST_FILE = ("10.0.0.1 # office\n(10.0.0.2|10.0.1.0/30)\n10.1.0.1 - 10.1.0.3\n<!-- gone\n-->2001:db8::1\n"
             "1.2.3.*\n10.\n10.0.0.1||10.0.0.2\nnot-an-address\n1.2.3.4-x\n")


@pytest.mark.parametrize("reader", ["readTxt", "readIpTxt", "readIpTxt+d", "readIpListTxt",
                                    "readIpListTxt+d", "missing"])
def test_list_file_readers(list_file, quiet, reader, tmp_path):
    path = list_file(LIST_FILE)
    d_dict, d_set = {}, cIP()
    missing = str(tmp_path / "absent.txt")
    ops = {
        "readTxt": lambda: accesslog.readTxt(path),
        "readIpTxt": lambda: accesslog.readIpTxt(path),
        "readIpTxt+d": lambda: accesslog.readIpTxt(path, d_dict),
        "readIpListTxt": lambda: accesslog.readIpListTxt(path),
        "readIpListTxt+d": lambda: accesslog.readIpListTxt(path, d=cIP()),
        "missing": lambda: (accesslog.readTxt(missing), accesslog.readIpTxt(missing, d_dict),
                            accesslog.readIpListTxt(missing, d_set)),
    }
    assert ops[reader]()
    assert_steady(ops[reader], N_SLOW, keep=[path, missing, d_dict, d_set])


RULE_FILE = json.dumps([[[10, 0, 0, 1], [10, 0, 0, 9]], [[1, 2, 3, 4], [1, 2, 3, 4], "x"]])


def test_rule_file_reader(rule_file, tmp_path):
    path = rule_file(RULE_FILE)
    missing = str(tmp_path / "absent.json")

    def op():
        assert len(accesslog.dazevJson(path)) == 2
        assert accesslog.dazevJson(missing) == []
    assert_steady(op, N_SLOW, keep=[path, missing])


def test_rule_test():
    rules = [[[10, 0, 0, 1], [10, 0, 0, 9]], ([1, 2, 3, 4], [1, 2, 3, 4]), [[200], [100]]]
    hit, miss, low = [1, 2, 3, 4], [10, 0, 0, 10], [0]

    def op():
        assert accesslog.isInBtJson(hit, rules) == 1
        assert accesslog.isInBtJson(ip2=miss, L=rules) is None
        assert accesslog.isInBtJson(low, iter(rules)) is None
    assert_steady(op, keep=[rules, hit, miss, low, *rules])


# --- the address set ---------------------------------------------------------

@pytest.mark.parametrize("entry,istry", [
    ("1.2.3.4", 0), (" 1.2.3.4 ", 0), ("10.0.0.5-10.0.0.1", 0), ("10.1.0.0/16", 0),
    ("2001:db8::1", 0), ("2001:db8::/64", 0), ("1.2.3.*", 1), ("172.16.", 1), ("1.2.3.4", 1),
])
def test_address_set_add(entry, istry):
    def op():
        s = cIP()
        assert s.add(entry, istry=istry) is None
    assert_steady(op, keep=[entry, istry])


@pytest.fixture
def full_set():
    s = cIP()
    for entry in ("1.2.3.4", "10.0.0.5-10.0.0.1", "10.1.0.0/16", "2001:db8::1", "2001:db8::/64"):
        s.add(entry)
    s.add("192.168.1.", 1)
    return s


@pytest.mark.parametrize("key", ["1.2.3.4", "010.0.0.3", "10.1.200.200", "9.9.9.9", 16909060, 167772163,
                                 2 ** 70, "2001:db8::1", "2001:db8::abcd", "2001:db9::1", "192.168.1.77"])
def test_address_set_lookups(full_set, key):
    s, default = full_set, object()

    def op():
        found = key in s
        assert s.__contains__(key) is found
        got = s.get(key, default)
        assert (got is default) is not found
        assert s[key] == (None if got is default else got)
    assert_steady(op, keep=[s, key, default])


@pytest.mark.parametrize("key,value", [("1.2.3.4", "x"), ("1.2.3.4", None), ("5.6.7.8", None),
                                       (16909060, 7), ("2001:db8::9", None), ("2001:db8::9", "v6")])
def test_address_set_assignment(full_set, key, value):
    s = full_set

    def op():
        s[key] = value
        s.__setitem__(key=key, value=value)
    assert_steady(op, keep=[s, key, value])


def test_address_set_nonzero(full_set):
    empty = cIP()

    def op():
        assert full_set.__nonzero__() == {16909060: 1}
        assert empty.__nonzero__() == []
        assert bool(full_set) and bool(empty)
    assert_steady(op, keep=[full_set, empty])


# --- conversions -------------------------------------------------------------

@pytest.mark.parametrize("f,arg", [
    ("ip_int", "1.2.3.4"), ("ip_int", " 001.2.3.4.5 "), ("ip_int", "7"),
    ("int_ip", 16909060), ("int_ip", 2 ** 40 + 5), ("int_ip", -1), ("int_ip", 3.0),
    ("convertBytes", 1536), ("convertBytes", 0), ("convertBytes", 10 ** 30), ("convertBytes", 2.5e9),
])
def test_conversions(f, arg):
    fn = getattr(accesslog, f)

    def op():
        assert fn(arg) is not None
    assert_steady(op, keep=[arg])


class Text(str):
    pass


@pytest.mark.parametrize("fields", [("07", "Dec", "2026", "03:51:45"), ("7", "DEC", "2026", "03:51:45"),
                                    (Text("07"), "Dec", "2026", "03:51:45"), ("07", "Dez", "0999", "3:51:45")])
def test_parse_time(fields):
    fn = accesslog.parse_time
    if fields[1] == "Dez":
        op = raising(ValueError, fn, *fields)
    else:
        def op():
            assert fn(*fields).startswith("2026-12-07")
    assert_steady(op, keep=list(fields))


def test_convert_bytes_with_own_units():
    units = ["b", "k"]

    def op():
        assert accesslog.convertBytes(5000, units) == "4.88 k"
        assert accesslog.convertBytes(bytes=2 ** 80, lst=units).endswith(" k")
    assert_steady(op, keep=[units, *units])


# --- location lookup and update check ----------------------------------------

class Reader:
    """A location reader with a fixed answer, or raising a new `error` each time."""

    def __init__(self, answer=None, error=None):
        self.answer, self.error = answer, error

    def lookup(self, ip):
        if self.error:
            raise self.error(ip)
        return self.answer


@pytest.fixture
def reader(monkeypatch):
    def install(r):
        monkeypatch.setattr(AccessLog, "_qqwry", r)
        return r
    return install


@pytest.mark.parametrize("answer", [["China", "Beijing"], ("A", ""), "plain", None])
def test_location_lookup(reader, answer):
    r = reader(Reader(answer))
    ip = "203.0.113.9"

    def op():
        cache = {}
        first = AccessLog.getIpInfo(ip, cache)
        assert AccessLog.getIpInfo(ip=ip, cache=cache) is first
    assert_steady(op, keep=[r, ip, answer])


def test_location_lookup_without_database(reader):
    reader(None)
    cache = {"1.1.1.1": "x"}

    def op():
        assert AccessLog.getIpInfo("1.1.1.1", cache) is None
    assert_steady(op, keep=[cache])


@pytest.fixture
def version_server(monkeypatch):
    # One kept-alive connection for all checks; nothing recorded per request (a growing record
    # would read as a leak).
    server = LocalServer(keep_alive=True, record=False)
    client = RequestsToLocal(server.port, record=False)
    monkeypatch.setattr(accesslog, "requests", client)
    monkeypatch.setattr(AccessLog, "new_version", None)
    yield server, client
    client.session.close()
    server.close()


@pytest.mark.parametrize("body", [b"{}", b"<html>not json</html>"], ids=["false-answer", "not-json"])
def test_update_check_against_a_local_server(version_server, body):
    server, client = version_server
    server.body = body

    def op():
        got = AccessLog.get_version()
        assert got == ({} if body == b"{}" else None)
    before = client.count
    assert_steady(op, N_HTTP, keep=[AccessLog], slack_refs=N_HTTP // 4)
    assert client.count - before == N_HTTP + WARM


def test_update_check_with_a_stored_answer(version_server):
    server, client = version_server
    server.body = b'{"version": "2.0"}'
    doc = AccessLog.get_version()

    def op():
        assert AccessLog.get_version() is doc
    assert_steady(op, keep=[doc])
    assert client.count == 1


def test_update_check_without_a_server(monkeypatch):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setattr(accesslog, "requests", RequestsToLocal(port, record=False))
    monkeypatch.setattr(AccessLog, "new_version", None)

    def op():
        assert AccessLog.get_version() is None
    assert_steady(op, N_HTTP, slack_refs=N_HTTP // 4)


# --- error paths ---------------------------------------------------------------

def test_scan_stopped_by_a_bad_date():
    lines = [LINES[0], BAD_DATE, LINES[1]]
    log = AccessLog("", files=lines)
    records = log.records
    op = raising(ValueError, log.ngx)
    assert_steady(op, keep=[log, records, lines])
    assert records["10.0.0.9"]["qts"] == 0 and "10.0.0.2" not in records
    op = raising(ValueError, log.ngx_path)
    assert_steady(op, keep=[log, records, lines])


def test_scan_of_an_undecodable_file(tmp_path):
    p = tmp_path / "bad.log"
    p.write_bytes(LINES[0].encode() + b"\n" + b"\xff\xfe bad\n")
    path = str(p)

    def op():
        log = AccessLog(path)
        try:
            log.ngx()
        except UnicodeDecodeError:
            assert log.records["10.0.0.1"]["qts"] == 1
            return
        raise AssertionError("no decoding error")
    assert_steady(op, N_SLOW, keep=[path])


@pytest.mark.parametrize("key,error", [("(", "re.error"), (b"/api", TypeError), (7, TypeError),
                                       (["x"], TypeError)])
def test_scan_with_a_bad_key(key, error):
    import re
    error = re.error if error == "re.error" else error
    log = AccessLog("", files=list(LINES))
    assert_steady(raising(error, log.ngx, key), keep=[log, log.records, key])


def test_missing_log_file(tmp_path):
    path = str(tmp_path / "absent.log")
    assert_steady(raising(FileNotFoundError, AccessLog, path), keep=[path])
    assert_steady(raising(FileNotFoundError, AccessLog), keep=[])


@pytest.mark.parametrize("entry,istry,error", [
    ("10.0.0.1-x", 0, ValueError), ("", 0, ValueError), ("1.2.3.*", 0, ValueError),
    ("*.*.*.*", 1, IndexError), ("10.0.0.0/33", 0, ValueError), ("2001:db8::/200", 0, ValueError),
    (None, 0, AttributeError), (1234, 1, AttributeError),
])
def test_refused_address_set_entry(entry, istry, error):
    s = cIP()
    s.add("10.0.0.1-10.0.0.2")
    assert_steady(raising(error, s.add, entry, istry), keep=[s, entry])
    assert s.__dict__ == {"_cIP__dict": {}, "_cIP__list": [(167772161, 167772162)],
                          "_cIP__dict6": {}, "_cIP__list6": []}


@pytest.mark.parametrize("key,error", [("", ValueError), ("unknown", ValueError), ([1], TypeError),
                                       (object(), TypeError)])
def test_refused_address_set_key(full_set, key, error):
    s = full_set
    assert_steady(raising(error, s.__contains__, key), keep=[s, key])
    assert_steady(raising(error, s.get, key), keep=[s, key])
    if error is ValueError:
        assert_steady(raising(error, s.__setitem__, key, 1), keep=[s, key])


def test_list_file_with_bad_elements_prints_and_goes_on(tmp_path, quiet):
    p = tmp_path / "bad.txt"
    p.write_text("10.0.0.1-x\n*.*.*.*\n1.2.3.4\n", encoding="utf-8")
    path = str(p)

    def op():
        assert 16909060 in accesslog.readIpListTxt(path).__nonzero__()
    assert_steady(op, N_SLOW, keep=[path])


def test_undecodable_list_and_rule_files(tmp_path):
    p = tmp_path / "bad.txt"
    p.write_bytes(b"10.0.0.1\n\xff\xfe\n")
    path = str(p)
    assert_steady(raising(UnicodeDecodeError, accesslog.readTxt, path), N_SLOW, keep=[path])
    assert_steady(raising(UnicodeDecodeError, accesslog.readIpListTxt, path), N_SLOW, keep=[path])
    assert_steady(raising(UnicodeDecodeError, accesslog.dazevJson, path), N_SLOW, keep=[path])


def test_rule_file_that_is_not_json(tmp_path):
    p = tmp_path / "rules.json"
    p.write_text("[[1, 2], ", encoding="utf-8")
    path = str(p)
    assert_steady(raising(json.JSONDecodeError, accesslog.dazevJson, path), N_SLOW, keep=[path])


@pytest.mark.parametrize("ip2,rules,error", [
    ([1, 2, 3, 4], 5, TypeError), ([1, 2, 3, 4], None, TypeError), ([1, 2, 3, 4], [[[1], "x"]], TypeError),
    ([1, 2, 3, 4], [[[1]]], IndexError), ([1, 2, 3, 4], [5], TypeError), ([1, 2, 3, 4], [{}], KeyError),
])
def test_rule_test_errors(ip2, rules, error):
    assert_steady(raising(error, accesslog.isInBtJson, ip2, rules), keep=[ip2, rules])


@pytest.mark.parametrize("f,args,error", [
    ("ip_int", ("a.b.c.d",), ValueError), ("ip_int", ("1..2",), ValueError), ("ip_int", (7,), AttributeError),
    ("int_ip", ("x",), TypeError), ("int_ip", (None,), TypeError),
    ("convertBytes", (-1,), ValueError), ("convertBytes", ("x",), TypeError),
    ("parse_time", ("30", "Feb", "2026", "00:00:00"), ValueError),
    ("parse_time", ("07", "Dec", "2026", "03:51:45.5"), ValueError),
    ("readTxt", (None,), TypeError), ("dazevJson", (3.5,), TypeError),
])
def test_conversion_errors(f, args, error):
    assert_steady(raising(error, getattr(accesslog, f), *args), keep=list(args))


def test_ranking_errors(lists):
    log = AccessLog("", files=list(LINES))
    log.ngx_path()
    log.sort_path()
    records = log.records
    assert_steady(raising(AttributeError, log.sort_path), keep=[log, records])
    log.records = {"1.2.3.4": {"qts": 1}}
    assert_steady(raising(KeyError, log.sort, "qts"), keep=[log, log.records])
    assert_steady(raising(KeyError, log.sort, "post"), keep=[log, log.records])
    # An address that no list can hold: the membership error is made and dropped.
    log.records = {"": {"qts": 1, "body_bytes": 0}, "unknown": {"qts": 1, "body_bytes": 0}}
    assert_steady(lambda: log.sort("qts", 1), N_SLOW, keep=[log, log.records])


def test_ranking_with_an_unknown_key():
    log = AccessLog("", files=list(LINES))
    log.ngx()
    errors = []

    def op():
        try:
            log.sort("nonsense")
        except Exception as e:  # the error for such a key is this module's choice
            errors.append(type(e))
            del errors[:-1]
            return
        raise AssertionError("an unknown ranking key gave a result")
    assert_steady(op, keep=[log, log.records, "nonsense"])


def test_location_lookup_error(reader):
    r = reader(Reader(error=LookupError))
    cache = {}
    assert_steady(raising(LookupError, AccessLog.getIpInfo, "9.9.9.9", cache), keep=[r, cache])
    assert cache == {}
    reader(Reader(answer=["a", 1]))
    assert_steady(raising(TypeError, AccessLog.getIpInfo, "9.9.9.9", cache), keep=[cache])
    assert cache == {}
