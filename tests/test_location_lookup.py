"""AccessLog.getIpInfo: location text from the loaded QQwry database, cached per address."""
import itertools
import struct

import pytest
import qqwry

import accesslog
from accesslog import AccessLog
from qqwry_fixture import SAMPLE_RANGES, SAMPLE_UNKNOWN, build_qqwry, write_qqwry

# The default cache lives for the whole process, so every test that uses it
# asks for addresses no other test asks for.
_fresh = (f"203.0.113.{i}" for i in itertools.count(1))


@pytest.fixture
def restore_reader():
    saved = AccessLog.__dict__["_qqwry"]
    yield
    AccessLog._qqwry = saved


@pytest.fixture
def database(tmp_path, restore_reader):
    """A real reader over a small generated qqwry.dat, installed as AccessLog._qqwry."""
    path = write_qqwry(tmp_path / "qqwry.dat")
    reader = qqwry.QQwry()
    assert reader.load_file(path) is True
    AccessLog._qqwry = reader
    return reader


class Counting:
    """Forwards lookup() to another reader and records every address asked for."""

    def __init__(self, inner):
        self.inner = inner
        self.asked = []

    def lookup(self, ip):
        self.asked.append(ip)
        return self.inner.lookup(ip)


class Answering:
    """A fake reader with a fixed answer (or a fixed error)."""

    def __init__(self, answer=None, error=None):
        self.answer, self.error, self.asked = answer, error, []

    def lookup(self, ip):
        self.asked.append(ip)
        if self.error:
            raise self.error
        return self.answer


def test_generated_database_uses_plain_blocks_and_both_redirect_modes():
    data = build_qqwry(SAMPLE_RANGES)
    first, last = struct.unpack("<II", data[:8])
    modes = set()
    for entry in range(first, last + 7, 7):
        record = int.from_bytes(data[entry + 4:entry + 7], "little")
        modes.add(data[record + 4])
    assert 1 in modes and 2 in modes
    assert modes - {1, 2}, "no range is written in place"


@pytest.mark.parametrize("rng", SAMPLE_RANGES, ids=lambda r: r.mode)
def test_known_address_gives_joined_location_text(database, rng):
    cache = {}
    for ip in (rng.first, rng.last):
        assert AccessLog.getIpInfo(ip, cache) == f"{rng.country} {rng.area}"
    assert cache == {rng.first: f"{rng.country} {rng.area}", rng.last: f"{rng.country} {rng.area}"}


def test_empty_area_leaves_trailing_space(database):
    assert AccessLog.getIpInfo("8.8.8.8", {}) == "美国 "


def answered_none_twice(database, ip):
    """getIpInfo(ip) twice through a counting reader: None both times, cached once."""
    counting = Counting(database)
    AccessLog._qqwry = counting
    cache = {}
    assert AccessLog.getIpInfo(ip, cache) is None
    assert AccessLog.getIpInfo(ip, cache) is None
    assert cache == {ip: None}
    return cache, counting


@pytest.mark.parametrize("ip", SAMPLE_UNKNOWN)
def test_unknown_address_answers_none_and_is_cached(database, ip):
    assert database.lookup(ip) is None  # what the reader says about it
    cache, counting = answered_none_twice(database, ip)
    assert counting.asked == [ip]


@pytest.mark.parametrize("ip", ["2001:db8::bdb7", "::1", "::ffff:1.0.2.7", "dead:beef", ":"])
def test_address_with_colon_answers_as_unknown_without_the_reader(database, ip):
    """The database holds IPv4 ranges only and the real reader fails on such text:
    an IPv6 key is answered None, cached, and never handed to the reader."""
    with pytest.raises(OSError):
        database.lookup(ip)
    cache, counting = answered_none_twice(database, ip)
    assert AccessLog.getIpInfo("1.0.2.7", cache) == "中国 广东省深圳市 电信"
    assert counting.asked == ["1.0.2.7"]


def test_database_is_asked_once_per_address_and_cache(database):
    counting = Counting(database)
    AccessLog._qqwry = counting
    mine, other = {}, {}
    for _ in range(3):
        assert AccessLog.getIpInfo("1.0.2.7", mine) == "中国 广东省深圳市 电信"
    assert counting.asked == ["1.0.2.7"]
    # Another cache asks again; the key is the address exactly as given.
    assert AccessLog.getIpInfo(ip="1.0.2.7", cache=other) == "中国 广东省深圳市 电信"
    assert AccessLog.getIpInfo(" 1.0.2.7", mine) == "中国 广东省深圳市 电信"
    assert counting.asked == ["1.0.2.7", "1.0.2.7", " 1.0.2.7"]
    assert list(mine) == ["1.0.2.7", " 1.0.2.7"]


def test_cached_answer_is_returned_whatever_it_is(database):
    cache = {"1.0.0.1": "kept from before"}
    assert AccessLog.getIpInfo("1.0.0.1", cache) == "kept from before"


def test_reader_error_propagates_and_nothing_is_cached(database):
    counting = Counting(database)
    AccessLog._qqwry = counting
    cache = {}
    for _ in range(2):
        with pytest.raises(OSError):  # the real reader refuses text that is not an address
            AccessLog.getIpInfo("not-an-address", cache)
    assert cache == {}
    assert counting.asked == ["not-an-address", "not-an-address"]


def test_no_database_gives_none_without_touching_the_cache(restore_reader):
    AccessLog._qqwry = None
    cache = {"1.0.0.1": "中国 北京市"}
    assert AccessLog.getIpInfo("1.0.0.1", cache) is None
    assert AccessLog.getIpInfo("1.0.0.2", cache) is None
    assert AccessLog.getIpInfo("1.0.0.3") is None
    assert cache == {"1.0.0.1": "中国 北京市"}


def test_reader_is_read_from_the_class_called_on(restore_reader):
    AccessLog._qqwry = None

    class Site(AccessLog):
        _qqwry = Answering(["Site", "only"])

    assert Site.getIpInfo("1.0.0.9", {}) == "Site only"
    assert AccessLog.getIpInfo("1.0.0.9", {}) is None


@pytest.mark.parametrize("answer, stored", [
    ("plain text", "plain text"),
    ("", ""),
    (None, None),
    (["a", "b", "c"], "a b c"),
    (("a", ""), "a "),
    ((), ""),
    (["only"], "only"),
    ({"country": "x"}, {"country": "x"}),
    (7, 7),
], ids=repr)
def test_reader_answers_of_every_shape_are_stored(restore_reader, answer, stored):
    reader = Answering(answer)
    AccessLog._qqwry = reader
    cache = {}
    assert AccessLog.getIpInfo("1.0.0.4", cache) == stored
    assert AccessLog.getIpInfo("1.0.0.4", cache) == stored
    assert cache == {"1.0.0.4": stored}
    assert reader.asked == ["1.0.0.4"]


@pytest.mark.parametrize("reader, error", [
    (Answering(error=RuntimeError("database broken")), RuntimeError),
    (Answering(["中国", 7]), TypeError),
    (Answering((b"bytes", "text")), TypeError),
], ids=["raising", "int-item", "bytes-item"])
def test_failed_lookup_or_join_propagates_and_caches_nothing(restore_reader, reader, error):
    AccessLog._qqwry = reader
    cache = {}
    with pytest.raises(error):
        AccessLog.getIpInfo("1.0.0.5", cache)
    with pytest.raises(error):
        AccessLog.getIpInfo("1.0.0.5", cache)
    assert cache == {}
    assert reader.asked == ["1.0.0.5", "1.0.0.5"]


def test_calls_without_cache_share_one_cache(restore_reader):
    reader = Answering(("shared", "cache"))
    AccessLog._qqwry = reader
    a, b = next(_fresh), next(_fresh)
    assert AccessLog.getIpInfo(a) == "shared cache"
    assert AccessLog.getIpInfo(ip=a) == "shared cache"
    assert reader.asked == [a]
    # A cache of one's own neither reads nor fills the shared one.
    own = {}
    assert AccessLog.getIpInfo(a, own) == "shared cache"
    assert AccessLog.getIpInfo(b, own) == "shared cache"
    assert AccessLog.getIpInfo(b) == "shared cache"
    assert reader.asked == [a, a, b, b]
    assert own == {a: "shared cache", b: "shared cache"}
    assert accesslog.ipdicts == {}
