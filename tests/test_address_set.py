"""The address set cIP: entries, membership, item access and assignment."""
import copy
import random

import pytest
from IPy import IP

import accesslog
from accesslog import cIP
from conftest import members


def made(*entries, istry=0):
    s = cIP()
    for e in entries:
        s.add(e, istry)
    return s


def test_a_new_set_holds_four_empty_host_containers_in_order():
    s = cIP()
    assert list(vars(s)) == ["_cIP__dict", "_cIP__list", "_cIP__dict6", "_cIP__list6"]
    assert [type(v) for v in members(s)] == [dict, list, dict, list]
    assert members(s) == ({}, [], {}, [])
    assert type(s).__mro__ == (cIP, object)
    with pytest.raises(TypeError):
        cIP(1)


def test_get_is_the_very_function_of_getitem():
    assert cIP.get is cIP.__getitem__
    assert cIP.__dict__["get"] is cIP.__dict__["__getitem__"]


SINGLE = [("1.2.3.4", True), ("001.002.003.004", True), (16909060, True), ("1.2.3.5", False),
          (16909061, False), ("2001:db8::1", False)]


@pytest.mark.parametrize("key, member", SINGLE)
def test_single_ipv4_address(key, member):
    s = made("1.2.3.4")
    assert members(s) == ({16909060: 1}, [], {}, [])
    assert (key in s) is member
    assert s.__contains__(key) is member
    assert s.get(key) == (1 if member else None)
    assert s[key] == (1 if member else None)
    assert s.get(key, 0) == (1 if member else 0)


def test_blanks_are_removed_anywhere_but_not_other_white_space():
    assert members(made(" 1.2.3.4 ")) == members(made("1.2.3.4"))
    assert members(made("1 . 2 . 3 . 4")) == members(made("1.2.3.4"))
    # int() accepts a tab around a part, so a tab reaches ip_int and still counts
    assert members(made("\t1.2.3.4")) == members(made("1.2.3.4"))


@pytest.mark.parametrize("entry", ["10.0.0.5-10.0.0.1", "10.0.0.1-10.0.0.5", "10.0.0.1 - 10.0.0.5"])
@pytest.mark.parametrize("key, member", [("10.0.0.0", False), ("10.0.0.1", True), ("10.0.0.3", True),
                                         ("10.0.0.5", True), ("10.0.0.6", False), (167772163, True)])
def test_ranges_in_either_order(entry, key, member):
    s = made(entry)
    assert members(s) == ({}, [(167772161, 167772165)], {}, [])
    assert (key in s) is member
    assert s[key] == (1 if member else None)


def test_one_address_range_and_duplicates_stay():
    s = made("10.0.0.7-10.0.0.7", "10.0.0.7-10.0.0.7", "10.0.0.1-10.0.0.9")
    assert members(s)[1] == [(167772167, 167772167), (167772167, 167772167), (167772161, 167772169)]
    assert "10.0.0.7" in s and "10.0.0.8" in s and "10.0.0.10" not in s


@pytest.mark.parametrize("entry, pair", [
    ("192.168.0.0/16", (3232235520, 3232301055)),
    ("10.0.0.0/8", (167772160, 184549375)),
    ("1.2.3.4/32", (16909060, 16909060)),
    ("1.2.3.4", None),
    ("0.0.0.0/0", (0, 4294967295)),
    ("192.168.1.0/255.255.255.0", (3232235776, 3232236031)),
])
def test_ipv4_networks_become_pairs(entry, pair):
    s = made(entry)
    if pair is None:
        assert members(s)[1] == []
    else:
        assert members(s) == ({}, [pair], {}, [])
        lo, hi = pair
        assert accesslog.int_ip(lo) in s and accesslog.int_ip(hi) in s
        if lo > 0:
            assert accesslog.int_ip(lo - 1) not in s
        if hi < 4294967295:
            assert accesslog.int_ip(hi + 1) not in s


def test_range_is_looked_for_before_network():
    s = cIP()
    with pytest.raises(ValueError, match="'3/24'"):
        s.add("10.0.0.1-10.0.0.3/24")
    assert members(s) == ({}, [], {}, [])


def network(text):
    net = IP(text)
    return (accesslog.ip_int(str(net[0])), accesslog.ip_int(str(net[-1])))


@pytest.mark.parametrize("entry, same_as", [
    ("1.2.3.*", "1.2.3.0/24"),
    ("1.2.*.*", "1.2.0.0/16"),
    ("10.*.*.*", "10.0.0.0/8"),
    ("1.2.3.* ", "1.2.3.0/24"),
    ("10.", "10.0.0.0/8"),
    ("172.16.", "172.16.0.0/16"),
    ("192.168.1.", "192.168.1.0/24"),
])
def test_shorthands_with_istry(entry, same_as):
    s = made(entry, istry=1)
    assert members(s) == ({}, [network(same_as)], {}, [])


@pytest.mark.parametrize("istry", [1, True, "yes", [0]])
def test_istry_is_tested_for_truth(istry):
    s = cIP()
    s.add("1.2.3.*", istry)
    s.add(ip="10.", istry=istry)
    assert members(s)[1] == [network("1.2.3.0/24"), network("10.0.0.0/8")]


@pytest.mark.parametrize("entry, istry, error", [
    ("1.2.3.*", 0, ValueError),        # no expansion without istry
    ("10.", 0, ValueError),
    ("1.2.3.*", "", ValueError),
    ("10.", None, ValueError),
    ("1.2.3.4.", 1, ValueError),       # four dots: no expansion
    ("*.*.*.*", 1, IndexError),        # four "*" find no prefix length
    ("*.*.*.*.*", 1, IndexError),
    ("1.*.3.4", 1, ValueError),        # becomes 1.0.3.4/24, which IP refuses
])
def test_shorthands_refused(entry, istry, error):
    s = made("9.9.9.9", "8.8.8.0/24")
    before = members(s)
    with pytest.raises(error):
        s.add(entry, istry)
    assert members(s) == before


def test_index_error_is_the_hosts():
    with pytest.raises(IndexError, match="list index out of range"):
        cIP().add("*.*.*.*", istry=1)


@pytest.mark.parametrize("key, member", [
    ("2001:db8::1", True),
    ("2001:DB8::1", False),      # other text, same address
    ("2001:db8:0::1", False),
    ("1.2.3.4", False),
    ("::1", False),
])
def test_single_ipv6_address_is_held_as_text(key, member):
    s = made("2001:db8::1")
    assert members(s) == ({}, [], {"2001:db8::1": 1}, [])
    assert (key in s) is member
    assert s.get(key, "no") == (1 if member else "no")


def test_ipv6_range_is_one_text_key():
    s = made("2001:db8::1-2001:db8::5")
    assert members(s) == ({}, [], {"2001:db8::1-2001:db8::5": 1}, [])
    assert "2001:db8::3" not in s
    assert "2001:db8::1-2001:db8::5" in s


def test_ipv6_network_keeps_the_texts_ip_writes():
    s = made("2001:db8::/64")
    first, last = str(IP("2001:db8::/64")[0]), str(IP("2001:db8::/64")[-1])
    assert members(s) == ({}, [], {}, [(first, last)])
    assert first in s and last in s
    assert s[first] == 1


@pytest.mark.parametrize("key, member", [
    ("2001:db8::", True),
    ("2001:db8::ffff:ffff:ffff:ffff", True),
    ("2001:db8::1", True),                    # sorts between the two texts
    ("2001:db8::abcd", True),
    ("2001:db8:0:0:1::", False),              # inside by number, outside by text
    ("2001:db8:0:0:0:0:0:1", False),          # the same address as 2001:db8::1, other text
    ("2001:db8::fffff", False),               # outside by number, after the last text
    ("2001:db9::", False),
])
def test_ipv6_networks_compare_texts(key, member):
    s = made("2001:db8::/64")
    assert (key in s) is member


def test_huge_ipv6_networks_need_no_length():
    s = made("::/0", "2000::/3")
    assert members(s)[3] == [("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
                             ("2000::", "3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")]


def test_text_keys_consult_only_their_own_family():
    s = made("0.0.0.0/0")
    assert "2001:db8::1" not in s             # IPv4 members are not consulted
    s = made("::/0")
    assert "1.2.3.4" not in s                 # IPv6 members are not consulted
    assert "::1" in s


def test_item_assignment():
    s = made("1.2.3.4")
    s["1.2.3.4"] = "x"
    assert s.get("1.2.3.4") == "x" and s["1.2.3.4"] == "x"
    s.add("1.2.3.4")
    assert s.get("1.2.3.4") == 1
    s["1.2.3.4"] = None
    assert "1.2.3.4" not in s and members(s)[0] == {}
    s["1.2.3.4"] = None                        # removing a missing key is no error
    s[16909061] = "int key"
    assert s.get("1.2.3.5") == "int key"
    s["001.2.3.6"] = 0
    assert members(s)[0] == {16909061: "int key", 16909062: 0}
    assert s.get("1.2.3.6", "dflt") == 0


def test_item_assignment_never_touches_ranges():
    s = made("10.0.0.0/24")
    s["10.0.0.5"] = "v"
    assert s["10.0.0.5"] == "v"
    s["10.0.0.5"] = None
    assert "10.0.0.5" in s and s["10.0.0.5"] == 1
    assert members(s)[1] == [network("10.0.0.0/24")]


def test_ipv6_item_assignment_stores_none_too():
    s = cIP()
    s["2001:db8::9"] = None
    assert "2001:db8::9" in s
    assert s.get("2001:db8::9", 5) is None
    s.__setitem__(key="2001:db8::9", value="v")
    assert s.get(key="2001:db8::9", default=5) == "v"
    assert members(s) == ({}, [], {"2001:db8::9": "v"}, [])


def test_dictionary_values_win_over_ranges():
    s = made("10.0.0.0/24")
    s["10.0.0.7"] = "seven"
    assert s["10.0.0.7"] == "seven"
    assert s["10.0.0.8"] == 1


@pytest.mark.parametrize("op", [
    lambda s: "" in s,
    lambda s: "unknown" in s,
    lambda s: s.get(""),
    lambda s: s[""],
    lambda s: s.__setitem__("", 1),
])
def test_text_keys_that_are_not_dotted_decimal_raise(op):
    s = cIP()
    with pytest.raises(ValueError):
        op(s)
    assert members(s) == ({}, [], {}, [])


@pytest.mark.parametrize("op", [
    lambda s: [1] in s,
    lambda s: s.get({}),
    lambda s: s.__setitem__([1], 1),
    lambda s: 1.5j in s,       # hashable, but cannot be ordered against a range bound
])
def test_keys_of_other_types_raise_type_errors(op):
    s = made("10.0.0.0/24")
    with pytest.raises(TypeError):
        op(s)


def test_truth_is_always_true_and_nonzero_returns_the_members():
    s = cIP()
    assert bool(s) is True
    assert s.__nonzero__() is vars(s)["_cIP__list"]
    s.add("10.0.0.0/8")
    assert s.__nonzero__() is vars(s)["_cIP__list"]
    s.add("1.2.3.4")
    assert s.__nonzero__() is vars(s)["_cIP__dict"]
    assert s.__nonzero__() == {16909060: 1}
    s2 = made("2001:db8::1")
    assert s2.__nonzero__() == [] and bool(s2)
    assert not hasattr(cIP, "__bool__") and not hasattr(cIP, "__len__")
    with pytest.raises(TypeError):
        len(s)


@pytest.mark.parametrize("entry, istry, error", [
    ("10.0.0.1-x", 0, ValueError),
    ("1.2.3.4-", 0, ValueError),
    ("-1.2.3.4", 0, ValueError),
    ("abc", 0, ValueError),
    ("", 0, ValueError),
    ("", 1, ValueError),
    ("1.2.3.4.", 0, ValueError),
    ("10.0.0.1-10.0.0.3-x", 0, ValueError),
    ("300.0.0.0/8", 0, ValueError),            # IP refuses
    ("10.0.0.1/8", 0, ValueError),
    ("10.0.0.0/40", 0, ValueError),
    ("2001:db8::/200", 0, ValueError),
    ("2001:zz::/64", 0, ValueError),
    (5, 0, AttributeError),
    (None, 1, AttributeError),
    (b"1.2.3.4", 0, TypeError),
])
def test_a_failing_add_changes_nothing(entry, istry, error):
    s = made("9.9.9.9", "8.8.8.0/24", "2001:db8::1", "2001:db8::/64")
    s["9.9.9.9"] = "kept"
    before = members(s)
    with pytest.raises(error):
        s.add(entry, istry)
    assert members(s) == before


def test_argument_checking():
    s = cIP()
    with pytest.raises(TypeError):
        s.add()
    with pytest.raises(TypeError):
        s.add("1.2.3.4", 1, 2)
    with pytest.raises(TypeError):
        s.get()
    with pytest.raises(TypeError):
        s.__contains__()
    with pytest.raises(TypeError):
        s.__setitem__("1.2.3.4")
    with pytest.raises(TypeError):
        s.__nonzero__(1)
    assert s.add(ip="1.2.3.4") is None
    assert s.__contains__(key="1.2.3.4") is True


def test_the_members_are_read_on_every_call():
    s = made("10.0.0.0/24")
    assert "10.0.0.5" in s and "10.0.1.5" not in s
    pairs = vars(s)["_cIP__list"]
    pairs[0] = (accesslog.ip_int("10.0.1.0"), accesslog.ip_int("10.0.1.255"))
    assert "10.0.0.5" not in s and "10.0.1.5" in s
    pairs.append([1, 2])                                 # a list works as a pair too
    assert 2 in s and 3 not in s
    pairs.append((2 ** 70, 2 ** 71))                     # so do integers of any size
    assert 2 ** 70 + 5 in s
    del pairs[:]
    assert "10.0.1.5" not in s and 2 not in s
    vars(s)["_cIP__list"] = [(5, 10)]
    assert 7 in s and "0.0.0.7" in s and 11 not in s
    vars(s)["_cIP__dict"] = {11: "eleven"}
    assert s[11] == "eleven"
    vars(s)["_cIP__list"].append((1, 2, 3))
    with pytest.raises(ValueError, match="too many values to unpack"):
        12 in s
    vars(s)["_cIP__dict6"] = {"::1": 6}
    assert s["::1"] == 6


def test_range_pairs_replaced_by_equal_ones_still_count():
    s = made("10.0.0.0/24", "10.0.2.0/24")
    for _ in range(3):
        assert "10.0.2.9" in s
    vars(s)["_cIP__list"][:] = [(1, 1), (accesslog.ip_int("10.0.3.0"), accesslog.ip_int("10.0.3.9"))]
    assert "10.0.2.9" not in s
    assert "10.0.3.9" in s and "10.0.3.10" not in s
    vars(s)["_cIP__list"].insert(0, (accesslog.ip_int("10.0.2.0"), accesslog.ip_int("10.0.2.255")))
    assert "10.0.2.9" in s


def test_many_ranges_answer_as_a_scan_of_the_list_in_order():
    """Past a few dozen pairs a set answers from a sorted index of them; whatever is done to the
    list in place, the answer stays that of `any(hi >= key >= lo for lo, hi in list)`."""
    rnd = random.Random(11)
    s = cIP()
    pairs = vars(s)["_cIP__list"]
    bounds = []

    def check(count=200):
        keys = [rnd.getrandbits(32) for _ in range(count // 2)]
        for lo, hi in rnd.sample(bounds, min(len(bounds), count // 8)):
            keys += [lo - 1, lo, hi, hi + 1]
        for key in keys:
            want = any(hi >= key >= lo for lo, hi in pairs)
            assert (key in s) is want, key
            if 0 <= key < 2 ** 32:
                assert (accesslog.int_ip(key) in s) is want, key

    for i in range(600):                               # added one by one, tested in between
        lo = rnd.getrandbits(32)
        hi = min(lo + rnd.choice((0, 1, 255, 65535, 2 ** 24)), 2 ** 32 - 1)
        bounds.append((lo, hi))
        s.add("%s-%s" % (accesslog.int_ip(hi), accesslog.int_ip(lo)))
        if i % 37 == 0:
            check(20)
    check()
    changes = [
        lambda: pairs.__setitem__(10, (5, 2 ** 31)),           # a wide pair in place of another
        lambda: pairs.__setitem__(10, (2 ** 31, 5)),           # reversed: holds nothing
        lambda: pairs.__delitem__(slice(0, 300)),
        lambda: pairs.insert(0, (7, 7)),
        lambda: pairs.reverse(),
        lambda: pairs.sort(),
        lambda: pairs.append((2 ** 70, 2 ** 71)),              # integers of any size
        lambda: pairs.__setitem__(-1, (1, 3)),
        lambda: pairs.extend([(-5, -1), (2 ** 32, 2 ** 33)]),
        lambda: pairs.__setitem__(slice(None), pairs[:40]),     # few pairs again
    ]
    for change in changes:
        change()
        bounds.extend(p for p in pairs if isinstance(p[0], int) and p[0] < 2 ** 40)
        check()


def test_ipy_is_the_module_attribute_at_call_time(monkeypatch):
    seen = []

    class Spy:
        def __init__(self, text):
            seen.append(text)
            self.net = IP(text)

        def __getitem__(self, i):
            return self.net[i]

    monkeypatch.setattr(accesslog, "IP", Spy)
    s = made("1.2.3.*", "2001:db8::/120", istry=1)
    assert seen == ["1.2.3.0/24", "2001:db8::/120"]
    assert "1.2.3.200" in s and "2001:db8::ff" in s
    monkeypatch.delattr(accesslog, "IP")
    with pytest.raises(NameError, match="^name 'IP' is not defined$"):
        s.add("10.0.0.0/8")


def test_ip_int_is_the_module_attribute_at_call_time(monkeypatch):
    calls = []
    original = accesslog.ip_int

    def spy(x):
        calls.append(x)
        return original(x)

    monkeypatch.setattr(accesslog, "ip_int", spy)
    s = made("1.2.3.4", "10.0.0.1-10.0.0.3")
    assert "10.0.0.2" in s
    s["5.5.5.5"] = 1
    assert calls == ["1.2.3.4", "10.0.0.1", "10.0.0.3", "10.0.0.2", "5.5.5.5"]


def test_subclass_and_weak_reference():
    import weakref

    class Sub(cIP):
        pass

    s = Sub()
    s.add("10.0.0.0/8")
    assert "10.1.2.3" in s and s.get("10.1.2.3") == 1
    r = weakref.ref(s)
    assert r() is s


def test_copies_and_pickles_like_an_instance_of_a_plain_class():
    import pickle

    s = made("10.0.0.0/8", "1.2.3.4", "2001:db8::/64")
    assert "10.1.1.1" in s
    for other in (copy.deepcopy(s), pickle.loads(pickle.dumps(s)), copy.copy(s)):
        assert type(other) is cIP and members(other) == members(s)
        assert "10.1.1.1" in other and "11.0.0.0" not in other and "2001:db8::5" in other
    shallow = copy.copy(s)
    assert vars(shallow)["_cIP__list"] is vars(s)["_cIP__list"]
    deep = copy.deepcopy(s)
    vars(s)["_cIP__list"][:] = []
    assert "10.1.1.1" not in s and "10.1.1.1" in deep and "10.1.1.1" not in shallow


def test_a_set_is_not_iterable_and_has_no_item_deletion():
    # Subscription never raises, so iterating through it would never end.
    s = made("1.2.3.4")
    with pytest.raises(TypeError):
        iter(s)
    with pytest.raises(AttributeError):
        del s["1.2.3.4"]
    assert "1.2.3.4" in s
