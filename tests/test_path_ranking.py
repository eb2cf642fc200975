"""AccessLog.sort_path: paths ranked by hits, each with its frequent client addresses."""
import pytest

import accesslog
from accesslog import AccessLog
from conftest import line


@pytest.fixture
def scanned(write_log):
    def scan(lines):
        log = AccessLog(write_log(lines))
        log.ngx_path()
        return log
    return scan


def hits(path, ip, n, size="100"):
    return [line(ip=ip, request=f"GET {path} HTTP/1.1", size=size)] * n


def test_empty_records_give_empty_list(write_log):
    log = AccessLog(write_log([line(ip="1.2.3.4", request="GET / HTTP/1.1").replace(" - - ", " - bob ")]))
    assert log.ngx_path() == {}
    assert log.sort_path() == []


def test_paths_ranked_by_hits_ties_in_first_seen_order(scanned):
    lines = (hits("/a", "1.1.1.1", 2) + hits("/b", "1.1.1.1", 3) + hits("/c", "2.2.2.2", 2)
             + hits("/d", "2.2.2.2", 3) + hits("/e", "3.3.3.3", 1))
    log = scanned(lines)
    ranked = log.sort_path()
    assert [p for p, _ in ranked] == ["/b", "/d", "/a", "/c", "/e"]
    assert all(type(pair) is tuple and len(pair) == 2 for pair in ranked)
    assert [r["qts"] for _, r in ranked] == [3, 3, 2, 2, 1]
    assert list(log.records) == ["/a", "/b", "/c", "/d", "/e"]  # records keep their own order


def test_readable_byte_total_is_added(scanned):
    log = scanned(hits("/kb", "1.1.1.1", 3, size="512") + hits("/zero", "1.1.1.1", 1, size="0"))
    ranked = dict(log.sort_path())
    assert ranked["/kb"]["body_bytes"] == 1536 and ranked["/kb"]["body_bytes2"] == "1.50 KB"
    assert ranked["/zero"]["body_bytes2"] == "0B"


def test_addresses_ranked_and_thinned_above_two_requests(scanned):
    lines = (hits("/x", "10.0.0.1", 3) + hits("/x", "10.0.0.2", 2) + hits("/x", "10.0.0.3", 4)
             + hits("/x", "10.0.0.4", 1) + hits("/x", "10.0.0.5", 3)
             + hits("/rare", "10.0.0.1", 2) + hits("/rare", "10.0.0.9", 1))
    log = scanned(lines)
    assert log.records["/x"]["ips"]["10.0.0.2"] == 2
    ranked = dict(log.sort_path())
    # 4 first, then the two 3s in the order of their first request; 2 and 1 dropped.
    assert ranked["/x"]["ips"] == [("10.0.0.3", 4), ("10.0.0.1", 3), ("10.0.0.5", 3)]
    assert all(type(p) is tuple for p in ranked["/x"]["ips"])
    assert ranked["/rare"]["ips"] == []  # the path itself is still listed


def test_returned_records_are_the_records_themselves(scanned):
    log = scanned(hits("/a", "1.1.1.1", 3) + hits("/b", "2.2.2.2", 4))
    ranked = log.sort_path()
    for path, record in ranked:
        assert record is log.records[path]
        assert record["ips"] is log.records[path]["ips"]
    assert ranked is not log.records


@pytest.mark.parametrize("call", [lambda log: log.sort_path(1), lambda log: log.sort_path(isMsg="yes"),
                                  lambda log: log.sort_path(isMsg=0)], ids=["positional", "keyword", "false"])
def test_isMsg_has_no_effect(scanned, call):
    lines = hits("/a", "1.1.1.1", 3) + hits("/b", "2.2.2.2", 5) + hits("/a", "2.2.2.2", 1)
    plain = scanned(lines).sort_path()
    flagged = call(scanned(lines))
    assert flagged == plain
    assert all("msg" not in record for _, record in flagged)


def test_second_call_fails_after_rewriting_the_first_record(scanned):
    log = scanned(hits("/a", "1.1.1.1", 1) + hits("/b", "2.2.2.2", 3) + hits("/c", "3.3.3.3", 2))
    log.sort_path()
    for record in log.records.values():
        del record["body_bytes2"]
    with pytest.raises(AttributeError, match="'list' object has no attribute 'items'"):
        log.sort_path()
    # The ranking succeeded, the first record in rank order got its byte text
    # again, then its address list could not be read as a dictionary.
    assert [("body_bytes2" in r) for r in log.records.values()] == [False, True, False]


def test_per_address_records_raise_key_error(write_log):
    log = AccessLog(write_log(hits("/a", "1.1.1.1", 1) + hits("/a", "2.2.2.2", 2)))
    log.ngx()
    with pytest.raises(KeyError, match="ips"):
        log.sort_path()
    assert "body_bytes2" in log.records["2.2.2.2"]  # first in rank order, changed before the error
    assert "body_bytes2" not in log.records["1.1.1.1"]


def test_lines_given_as_a_list_rank_the_same(scanned):
    lines = hits("/a", "1.1.1.1", 3) + hits("/b?q=1", "2.2.2.2", 4) + hits("/b/", "1.1.1.1", 3)
    from_list = AccessLog("/nonexistent", files=lines)
    from_list.ngx_path()
    assert from_list.sort_path() == scanned(lines).sort_path()


def test_convert_bytes_is_looked_up_on_the_module_at_call_time(scanned, monkeypatch):
    log = scanned(hits("/a", "1.1.1.1", 3, size="7"))
    monkeypatch.setattr(accesslog, "convertBytes", lambda b: f"<{b}>")
    assert log.sort_path()[0][1]["body_bytes2"] == "<21>"


def records_with(values, key="qts"):
    log = AccessLog("/nonexistent", files=["x"])
    log.records = {f"/p{i}": {key: v, "body_bytes": 1, "ips": {}} for i, v in enumerate(values)}
    return log


@pytest.mark.parametrize("values", [
    [2 ** 70, 5, -2 ** 70, 5, 2 ** 64],       # beyond machine integers
    [1.5, 2, True, 1, 2.0, 0.5],              # mixed numbers, equal values across types
    [3, 1, 2, 3, 1, 2, 3],
], ids=["big-ints", "mixed-numbers", "small-ints"])
def test_hits_compare_as_the_host_compares_them(values):
    log = records_with(values)
    expected = sorted(log.records.items(), key=lambda kv: kv[1]["qts"], reverse=True)
    assert [p for p, _ in log.sort_path()] == [p for p, _ in expected]


def test_incomparable_hits_raise_type_error_before_any_change():
    log = records_with([3, "3", 1])
    with pytest.raises(TypeError):
        log.sort_path()
    assert all("body_bytes2" not in r and r["ips"] == {} for r in log.records.values())


def test_address_counts_of_other_types_are_ranked_and_thinned_as_the_host_does():
    log = records_with([1])
    log.records["/p0"]["ips"] = {"a": 2.5, "b": 3, "c": 2 ** 80, "d": 3.0, "e": 2, "f": True}
    [(_, record)] = log.sort_path()
    assert record["ips"] == [("c", 2 ** 80), ("b", 3), ("d", 3.0), ("a", 2.5)]
