"""AccessLog.sort: addresses ranked by a statistic, marked from the firewall lists.

The five list files are real files in tmp_path (the `lists` fixture): the module's
readIpListTxt and dazevJson are replaced by wrappers that record the fixed path they
are asked for, map it to its file in tmp_path and call the module's own reader.
"""
import copy
import random
import weakref

import pytest

import accesslog
import fuzz_checks
import reference_scan
from accesslog import AccessLog
from conftest import FIREWALL_LISTS, line

ASKED_FOR_ALL = [(reader, path) for reader, path, _ in FIREWALL_LISTS]


def req(method="GET", path="/"):
    return f"{method} {path} HTTP/1.1"


# Four addresses whose statistics give a different order for every ranking key,
# with ties that must keep the order in which the scan met the addresses.
STAT_LINES = (
    [line(ip="10.0.0.1", request=req(), status="200", size="5000", when="07/Dec/2026:03:00:00 +0000")]
    + [line(ip="10.0.0.2", request=req("POST"), status="301", size="10", when="07/Dec/2026:05:00:00 +0000"),
       line(ip="10.0.0.2", request=req("POST"), status="404", size="10", when="07/Dec/2026:05:00:00 +0000"),
       line(ip="10.0.0.2", request=req(), status="404", size="10", when="07/Dec/2026:05:00:00 +0000")]
    + [line(ip="10.0.0.3", status=s, size="100", when="06/Dec/2026:23:00:00 +0000") for s in ("500", "503")]
    + [line(ip="10.0.0.4", status="302", size="0", when="07/Dec/2026:04:00:00 +0000")] * 4
)
A, B, C, D = "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"
EXPECTED_ORDER = {
    "qts": [D, B, C, A],
    "body_bytes": [A, C, B, D],
    "3xx": [D, B, A, C],
    "4xx": [B, A, C, D],
    "5xx": [C, A, B, D],
    "post": [B, A, C, D],
    "lasttime": [B, D, A, C],
}


@pytest.fixture
def stats(write_log):
    log = AccessLog(write_log(STAT_LINES))
    log.ngx()
    return log


def order(ranked):
    return [ip for ip, _ in ranked]


def msgs(log):
    return {ip: record.get("msg", "<none>") for ip, record in log.records.items()}


@pytest.mark.parametrize("key", list(EXPECTED_ORDER))
def test_every_ranking_key_ranks_stably_largest_first(stats, lists, key):
    ranked = stats.sort(key)
    assert order(ranked) == EXPECTED_ORDER[key]
    assert all(type(pair) is tuple and pair[1] is stats.records[pair[0]] for pair in ranked)
    assert list(stats.records) == [A, B, C, D]
    assert lists.asked == []


@pytest.mark.parametrize("key", [None, "", 0, False, ()], ids=repr)
def test_false_key_ranks_by_hits(stats, lists, key):
    assert order(stats.sort(key)) == EXPECTED_ORDER["qts"]


def test_default_call_ranks_by_hits_and_marks_nothing(stats, lists):
    ranked = stats.sort()
    assert order(ranked) == EXPECTED_ORDER["qts"]
    assert all("msg" not in record for _, record in ranked)
    assert lists.asked == []


def test_lasttime_compares_as_text(lists):
    log = AccessLog("/nonexistent", files=["x"])
    times = ["2026-12-07 10:00:00", "2026-12-07 9:00:00", "2026-12-07 10:00:01", "2027"]
    log.records = {f"10.0.0.{i}": {"lasttime": t, "body_bytes": 0} for i, t in enumerate(times, 1)}
    assert order(log.sort("lasttime")) == ["10.0.0.4", "10.0.0.2", "10.0.0.3", "10.0.0.1"]


def test_readable_byte_total_is_rewritten_on_every_call(stats, lists, monkeypatch):
    first = dict(stats.sort("qts"))
    assert first[A]["body_bytes2"] == "4.88 KB" and first[D]["body_bytes2"] == "0B"
    monkeypatch.setattr(accesslog, "convertBytes", lambda b: f"{b} bytes")
    stats.sort("post", 1)
    assert {ip: r["body_bytes2"] for ip, r in stats.records.items()} == {
        A: "5000 bytes", B: "30 bytes", C: "200 bytes", D: "0 bytes"}


def test_path_key_hands_over_to_sort_path_and_reads_no_list(write_log, lists):
    lines = [line(ip=ip, request=req(path=p)) for ip, p in
             [("1.1.1.1", "/a"), ("2.2.2.2", "/b"), ("2.2.2.2", "/b"), ("2.2.2.2", "/b"), ("3.3.3.3", "/a")]]
    twin = AccessLog(write_log(lines, name="twin.log"))
    twin.ngx_path()
    log = AccessLog(write_log(lines))
    log.ngx_path()
    assert log.sort("path", 1) == twin.sort_path()
    assert lists.asked == []


def test_path_key_calls_sort_path_on_self_without_arguments(lists):
    calls = []

    class Report(AccessLog):
        def sort_path(self, *args, **kw):
            calls.append((args, kw))
            return "per-path report"

    log = Report("/nonexistent", files=["x"])
    assert log.sort("path", 1) == "per-path report"
    assert log.sort(key="path") == "per-path report"
    assert calls == [((), {}), ((), {})]
    assert lists.asked == []


@pytest.mark.parametrize("key", ["bogus", "QTS", "ua", "msg", "body_bytes2", 1, True, ("qts",)], ids=repr)
def test_unknown_key_is_refused_before_any_list_is_read(stats, lists, key):
    with pytest.raises(ValueError) as err:
        stats.sort(key, 1)
    text = str(err.value)
    assert repr(key) in text
    for accepted in ("'path'", "'lasttime'", "'qts'", "'body_bytes'", "'3xx'", "'4xx'", "'5xx'", "'post'"):
        assert accepted in text
    assert lists.asked == []
    assert all("body_bytes2" not in r for r in stats.records.values())


MARKING_RECORDS = [
    "10.1.0.1",      # white text list
    "10.1.0.2",      # white and black text lists: white wins
    "10.2.0.1",      # black text list
    "10.3.0.9",      # black text list, as a network
    "10.4.0.1",      # spider text list and the black rules: the spider list wins
    "10.6.0.7",      # spider text list, as a shorthand
    "10.7.0.5",      # white rules
    "10.8.0.5",      # white and black rules: black wins
    "10.9.0.1",      # in no list
    "2001:db8::1",   # IPv6 in no text list
    "2001:db8::2",   # IPv6 in the white text list
]
MARKS = {
    "10.1.0.1": "white", "10.1.0.2": "white", "10.2.0.1": "black", "10.3.0.9": "black",
    "10.4.0.1": "zhizhu", "10.6.0.7": "zhizhu", "10.7.0.5": "white", "10.8.0.5": "black",
    "10.9.0.1": "<none>", "2001:db8::1": "", "2001:db8::2": "white",
}


def records_for(addresses):
    log = AccessLog("/nonexistent", files=["x"])
    log.records = {ip: {"qts": 1, "body_bytes": 0} for ip in addresses}
    return log


def write_marking_lists(lists):
    lists.write("ipwhites.txt", "# white\n10.1.0.1\n10.1.0.2 # also black\n2001:db8::2\n")
    lists.write("ipblacks.txt", "10.1.0.2\n(10.2.0.1|10.2.0.2)\n10.3.0.0/24\n")
    lists.write("ipzhizhu.txt", "10.4.0.1\n10.6.0.*\n")
    lists.write("ip_white.json", [[[10, 7, 0, 0], [10, 7, 0, 255]], [[10, 8, 0, 0], [10, 8, 0, 255]]])
    lists.write("ip_black.json", [[[10, 8, 0, 0], [10, 8, 0, 255]], [[10, 4, 0, 0], [10, 4, 0, 255]]])


def test_each_address_marked_by_the_first_rule_that_holds(lists):
    write_marking_lists(lists)
    log = records_for(MARKING_RECORDS)
    ranked = log.sort("qts", 1)
    assert order(ranked) == MARKING_RECORDS
    assert msgs(log) == MARKS
    assert lists.asked == ASKED_FOR_ALL


def test_lists_are_read_afresh_on_every_call(lists):
    write_marking_lists(lists)
    log = records_for(["10.9.0.1", "10.2.0.1"])
    log.sort(None, 1)
    assert msgs(log) == {"10.9.0.1": "<none>", "10.2.0.1": "black"}
    lists.write("ipzhizhu.txt", "10.9.0.1\n")
    log.sort(None, True)
    assert msgs(log) == {"10.9.0.1": "zhizhu", "10.2.0.1": "black"}
    assert lists.asked == ASKED_FOR_ALL * 2


def test_ipv6_is_marked_empty_whatever_the_rule_files_say(lists, monkeypatch):
    lists.write("ip_black.json", [[[0, 0, 0, 0], [255, 255, 255, 255]]])
    asked = []
    real = accesslog.isInBtJson

    def is_in(ip2, rules):
        asked.append(ip2)
        return real(ip2, rules)

    monkeypatch.setattr(accesslog, "isInBtJson", is_in)
    log = records_for(["2001:db8::1", "192.168.7.1", "::ffff:10.0.0.1"])
    log.sort("qts", 1)
    assert msgs(log) == {"2001:db8::1": "", "192.168.7.1": "black", "::ffff:10.0.0.1": ""}
    assert asked == [[192, 168, 7, 1]]  # IPv6 never reaches the rule files; black rules asked first


def test_rule_files_asked_black_first_then_white_with_integer_parts(lists, monkeypatch):
    lists.write("ip_white.json", [[[10, 7, 0, 0], [10, 7, 0, 255]]])
    asked = []

    def is_in(ip2, rules):
        asked.append((ip2, rules))
        return None

    monkeypatch.setattr(accesslog, "isInBtJson", is_in)
    log = records_for(["10.7.0.5", "010.7.0.05"])
    log.sort("qts", 1)
    white = [[[10, 7, 0, 0], [10, 7, 0, 255]]]
    assert asked == [([10, 7, 0, 5], []), ([10, 7, 0, 5], white), ([10, 7, 0, 5], []), ([10, 7, 0, 5], white)]
    assert msgs(log) == {"10.7.0.5": "<none>", "010.7.0.05": "<none>"}


def test_no_list_file_present_marks_only_ipv6(lists):
    log = records_for(["10.1.0.1", "2001:db8::1", "10.8.0.5"])
    log.sort("qts", 1)
    assert msgs(log) == {"10.1.0.1": "<none>", "2001:db8::1": "", "10.8.0.5": "<none>"}
    assert lists.asked == ASKED_FOR_ALL


def test_empty_records_still_read_the_lists(lists):
    write_marking_lists(lists)
    log = records_for([])
    assert log.sort("qts", 1) == []
    assert lists.asked == ASKED_FOR_ALL


def test_without_isMsg_no_file_is_read_and_earlier_marks_stay(lists):
    write_marking_lists(lists)
    log = records_for(MARKING_RECORDS)
    log.sort("qts", 0)
    assert msgs(log) == dict.fromkeys(MARKING_RECORDS, "<none>")
    assert lists.asked == []
    log.sort("qts", 1)
    log.sort("body_bytes")
    assert msgs(log) == MARKS
    assert lists.asked == ASKED_FOR_ALL
    # The white list is emptied: marks are rewritten where a rule holds, kept where none does.
    lists.write("ipwhites.txt", "")
    log.sort("qts", 1)
    marks = msgs(log)
    assert marks["10.1.0.2"] == "black" and marks["2001:db8::2"] == ""
    assert marks["10.1.0.1"] == "white"


def test_address_that_no_list_can_hold_gets_no_mark(write_log, lists):
    """A key that is neither dotted decimal nor an address with ":" (the empty
    address a line with a host name gives, say) is left unmarked, and every other
    address is ranked and marked as usual."""
    lists.write("ipblacks.txt", "10.0.0.1\n")
    lists.write("ip_white.json", [[[0, 0, 0, 0], [255, 255, 255, 255]]])
    log = AccessLog(write_log([line(ip="10.0.0.1")] * 3 + [line(ip="gateway")] * 2 + [line(ip="::1"),
                               line(ip="10.0.0.2")]))
    log.ngx()
    assert list(log.records) == ["10.0.0.1", "", "::1", "10.0.0.2"]
    assert order(log.sort("qts")) == ["10.0.0.1", "", "::1", "10.0.0.2"]  # without marking
    assert order(log.sort("qts", 1)) == ["10.0.0.1", "", "::1", "10.0.0.2"]
    assert msgs(log) == {"10.0.0.1": "black", "": "<none>", "::1": "", "10.0.0.2": "white"}
    assert log.records[""]["body_bytes2"] == "1.20 KB"


@pytest.mark.parametrize("key", ["", "unknown", "-", "1..2.3", "1.2.3.x", "cafe.example"])
def test_keys_that_are_not_addresses_are_not_tested_against_the_lists(lists, monkeypatch, key):
    lists.write("ip_black.json", [[[0, 0, 0, 0], [255, 255, 255, 255]]])
    asked = []
    monkeypatch.setattr(accesslog, "isInBtJson", lambda ip2, rules: asked.append(ip2))
    log = records_for([key, "10.0.0.5", "1_0.0.0.5"])
    assert order(log.sort("qts", 1)) == [key, "10.0.0.5", "1_0.0.0.5"]
    assert msgs(log) == {key: "<none>", "10.0.0.5": "<none>", "1_0.0.0.5": "<none>"}
    assert asked == [[10, 0, 0, 5], [10, 0, 0, 5], [10, 0, 0, 5], [10, 0, 0, 5]]


@pytest.mark.parametrize("missing", ["post", "body_bytes"])
def test_record_without_a_read_key_raises_key_error(lists, missing):
    log = records_for(["10.0.0.1", "10.0.0.2"])
    for record in log.records.values():
        record["post"] = 0
    del log.records["10.0.0.2"][missing]
    with pytest.raises(KeyError, match=missing):
        log.sort("post")


# Rule lists of every shape the host can be handed: the marking must give what
# the module's isInBtJson gives, whether the ranking matches plain rules itself
# or calls the function.
ODD_RULES = [
    [[[10, 0, 0, 0], [10, 0, 0, 255]]],
    [[[10, 0, 0, 0], [10, 0, 0, 255], "extra", None]],
    [[[10, 0, 0], [10, 0, 1]]],
    [[[10, 0, 0, 0, 0], [10, 0, 0, 5, 1]]],
    [[[10.0, 0, 0, 0], [10, 0, 0, 255.5]]],
    [[[10, 0, 0, 2 ** 70], [2 ** 70]]],
    [[[11, 0, 0, 0]], [[10, 0, 0, 0], [10, 0, 0, 9]]],
    [[[10, 0, 0, 0], [10, 0, 0, 9]], [[0]]],
    [[[9, 0, 0, 0]]],
    [[]],
    [([10, 0, 0, 0], [10, 0, 0, 9])],
    [[(10, 0, 0, 0), (10, 0, 0, 9)]],
    [[[10, "x", 0, 0], [10, 0, 0, 9]]],
    [[[5, 0, 0, 0], [10, "late", 0, 0]]],
    [[[10, 0, 0, 9], [10, 0, 0, 1]]],
    ({"rules": 1}),
    (),
    None,
]
ODD_ADDRESSES = ["10.0.0.5", "10.0.0.200", "9.255.255.255", "10.0.1.0", "11.0.0.0", "010.0.0.05",
                 "10.0.0.5.7", "10.0.0", "1_0.0.0.5", "2001:db8::1"]


def marks_or_error(rules, monkeypatch, tmp_path, through_function, fresh=False):
    # fresh: a new copy of the rules at each reading, held by the marking alone (as the module's
    # reader gives them), which the marking may test through an index of its own.
    def rule_file(path):
        if path.endswith("ip_black.json"):
            return copy.deepcopy(rules) if fresh else rules
        return [[[10, 0, 0, 0], [10, 0, 0, 255]]]

    real_lists, real_is_in = accesslog.readIpListTxt, accesslog.isInBtJson
    monkeypatch.setattr(accesslog, "readIpListTxt", lambda path: real_lists(str(tmp_path / "absent.txt")))
    monkeypatch.setattr(accesslog, "dazevJson", rule_file)
    if through_function:
        monkeypatch.setattr(accesslog, "isInBtJson", lambda ip2, L: real_is_in(ip2, L))
    log = records_for(ODD_ADDRESSES)
    try:
        log.sort("qts", 1)
    except Exception as e:
        return type(e), str(e), msgs(log)
    return msgs(log)


@pytest.mark.parametrize("rules", ODD_RULES, ids=repr)
def test_marking_by_rules_agrees_with_the_module_function(rules, monkeypatch, tmp_path):
    direct = marks_or_error(rules, monkeypatch, tmp_path, through_function=False)
    called = marks_or_error(rules, monkeypatch, tmp_path, through_function=True)
    fresh = marks_or_error(rules, monkeypatch, tmp_path, through_function=False, fresh=True)
    assert direct == called == fresh


def plain_marks(addresses, whites, zhizhu, blacks, btwhites, btblacks):
    """The marking in plain Python over plain-Python address sets and rule lists."""
    is_in = reference_scan.is_in_bt_json
    marks = {}
    for ip in addresses:
        for model, msg in ((whites, "white"), (blacks, "black"), (zhizhu, "zhizhu")):
            if model.contains(ip):
                marks[ip] = msg
                break
        else:
            if ":" in ip:
                marks[ip] = ""
            else:
                ip2 = [int(x) for x in ip.split(".")]
                marks[ip] = "black" if is_in(ip2, btblacks) else "white" if is_in(ip2, btwhites) else "<none>"
    return marks


def test_marking_against_long_lists_agrees_with_a_plain_marking(lists):
    """Long lists, as the module's readers give them, are tested through indexes made for the
    marking; the marks are those of the plain statement, rule by rule."""
    rnd = random.Random(3)

    def address(near=None):
        if near is None:
            return "10.%d.%d.%d" % (rnd.randrange(4), rnd.randrange(256), rnd.randrange(256))
        return accesslog.int_ip(accesslog.ip_int(near) + rnd.randrange(-300, 300))

    def bound():
        return [10, rnd.randrange(4), rnd.randrange(256), rnd.randrange(256)][:rnd.choice((4, 4, 4, 3, 2))]

    models = {}
    for name in ("ipwhites.txt", "ipzhizhu.txt", "ipblacks.txt"):
        entries = []
        for _ in range(300):
            kind = rnd.randrange(4)
            if kind == 0:
                entries.append(address())
            elif kind == 1:
                first = address()
                entries.append("%s-%s" % (first, address(near=first)))   # either order
            elif kind == 2:
                entries.append("%s/%d" % (address().rsplit(".", 1)[0] + ".0", 24))
            else:
                entries.append("(%s|%s)" % (address(), address()))
        lists.write(name, "\n".join(entries) + "\n")
        model = fuzz_checks.ModelSet()
        for entry in entries:
            for element in fuzz_checks.elements(entry):
                model.add(element, istry=1)
        models[name] = model
    rules = {name: [[bound(), bound()] for _ in range(400)] for name in ("ip_white.json", "ip_black.json")}
    for name, value in rules.items():
        lists.write(name, value)
    addresses = list({address() for _ in range(3000)}) + ["2001:db8::1"]
    log = records_for(addresses)
    log.sort("qts", 1)
    assert msgs(log) == plain_marks(addresses, models["ipwhites.txt"], models["ipzhizhu.txt"],
                                    models["ipblacks.txt"], rules["ip_white.json"], rules["ip_black.json"])
    assert sorted(set(msgs(log).values())) == ["", "<none>", "black", "white", "zhizhu"]


@pytest.mark.parametrize("keep", ["reference", "weak reference"])
def test_a_set_other_code_can_reach_is_read_as_it_stands_at_each_address(lists, monkeypatch, keep):
    """A reader that keeps the set it returns: a change made to it during the marking (here by
    the module's ip_int, replaced) counts from the next test on."""
    lists.write("ipwhites.txt", "\n".join("10.0.%d.0-10.0.%d.9" % (i, i) for i in range(200)) + "\n")
    real_reader, real_ip_int = accesslog.readIpListTxt, accesslog.ip_int
    kept = []

    def reader(path, *args):
        s = real_reader(path, *args)
        if path.endswith("ipwhites.txt"):
            kept.append(s if keep == "reference" else weakref.ref(s))
        return s

    def ip_int(text):
        if text == "10.9.0.2":
            s = kept[0] if keep == "reference" else kept[0]()
            vars(s)["_cIP__list"].append((real_ip_int("10.9.0.0"), real_ip_int("10.9.0.255")))
        return real_ip_int(text)

    monkeypatch.setattr(accesslog, "readIpListTxt", reader)
    monkeypatch.setattr(accesslog, "ip_int", ip_int)
    log = records_for(["10.0.7.3", "10.9.0.1", "10.9.0.2", "10.9.0.3", "10.0.7.11"])
    log.sort("qts", 1)
    assert msgs(log) == {"10.0.7.3": "white", "10.9.0.1": "<none>", "10.9.0.2": "white",
                         "10.9.0.3": "white", "10.0.7.11": "<none>"}
