"""Every public function and method, called with what it was never meant to get.

Wrong types, None, huge integers, huge texts (10 MB), bytes instead of text, and
objects whose __eq__, __hash__, __str__ or __bool__ raise: the call gives the
interpreter's ordinary exception (or the raised one), never a crash, and leaves
no record or set half-built beyond what the behaviour defines.

Where the behaviour for an input is defined, the outcome is compared with the
same steps written in plain Python (the `reference_*` functions below, which
follow the documented algorithms); elsewhere it must be an ordinary exception or
a sound result.
"""
import copy
import json
import math
import os
import re
import time

import pytest

import accesslog
import reference_scan
from accesslog import AccessLog, cIP
from conftest import line, members

HUGE = 10 * 1024 * 1024  # characters in a huge text
ORDINARY = (TypeError, ValueError, AttributeError, KeyError, IndexError, OverflowError, re.error,
            UnicodeError, LookupError, RecursionError)


class Boom(Exception):
    """Raised by the hostile objects below."""


class BadEq:
    def __eq__(self, other):
        raise Boom("__eq__")

    __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __eq__
    __hash__ = object.__hash__


class BadHash:
    def __hash__(self):
        raise Boom("__hash__")


class BadStr:
    def __str__(self):
        raise Boom("__str__")

    __repr__ = __str__


class BadBool:
    def __bool__(self):
        raise Boom("__bool__")


class TextBadEq(str):
    def __eq__(self, other):
        raise Boom("__eq__")

    __ne__ = __eq__
    __hash__ = str.__hash__


class TextBadHash(str):
    def __hash__(self):
        raise Boom("__hash__")


class TextBadStr(str):
    def __str__(self):
        raise Boom("__str__")


class TextBadBool(str):
    def __bool__(self):
        raise Boom("__bool__")


def short(value):
    """Test ids: huge texts are shown by their length."""
    if isinstance(value, (str, bytes)) and len(value) > 40:
        return f"{type(value).__name__}[{len(value)}]"
    if isinstance(value, (list, tuple)) and len(repr(value)) > 60:
        return f"{type(value).__name__}-{len(value)}"
    return None


def outcome(f, *args, **kw):
    """('ok', value) or ('raises', exception type)."""
    try:
        return ("ok", f(*args, **kw))
    except BaseException as e:  # noqa: B036 - the type is the outcome
        if not isinstance(e, (Exception,)):
            raise
        return ("raises", type(e))


def same_outcome(got, want):
    if got[0] != want[0]:
        return False
    if got[0] == "raises":
        return got[1] is want[1]
    a, b = got[1], want[1]
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return type(a) is type(b) and a == b


def ordinary_or_sound(f, *args, sound=lambda r: True, **kw):
    """The call raises an ordinary (or the hostile) exception, or gives a sound result."""
    got = outcome(f, *args, **kw)
    if got[0] == "raises":
        assert issubclass(got[1], ORDINARY + (Boom,)), got
    else:
        assert sound(got[1]), got
    return got


class Splits:
    """Not a text, but with a split() of its own."""

    def __init__(self, parts):
        self.parts = parts

    def split(self, sep, *rest):
        return self.parts


# --- conversions ----------------------------------------------------------------

BIG_TEXT = "x" * HUGE
DIGITS = "1" * HUGE
DOTS = "." * HUGE

CONVERSION_CASES = [
    # parse_time
    ("parse_time", (None, "Dec", "2026", "03:51:45")),
    ("parse_time", ("07", None, "2026", "03:51:45")),
    ("parse_time", (b"07", "Dec", "2026", "03:51:45")),
    ("parse_time", ("07", "Dec", 2026, "03:51:45")),
    ("parse_time", (7, "Dec", 2026, "03:51:45")),
    ("parse_time", ("07", "Dec", 10 ** 100, "03:51:45")),
    ("parse_time", ("07", "Dec", -1, "03:51:45")),
    ("parse_time", (BIG_TEXT, "Dec", "2026", "03:51:45")),
    ("parse_time", ("07", "Dec", "2026", "03:51:45" + BIG_TEXT)),
    ("parse_time", ("07", "Dec", "2026", BadStr())),
    ("parse_time", (TextBadEq("07"), TextBadHash("Dec"), "2026", "03:51:45")),
    ("parse_time", ("07", TextBadStr("Dec"), "2026", "03:51:45")),
    ("parse_time", ("\u0660\u0667", "Dec", "2026", "03:51:45")),
    ("parse_time", ("07", "Dec", "\uff12\uff10\uff12\uff16", "03:51:45")),
    # convertBytes
    ("convertBytes", (None,)), ("convertBytes", (10 ** 100,)), ("convertBytes", (10 ** 400,)),
    ("convertBytes", (-1,)), ("convertBytes", (-(10 ** 100),)), ("convertBytes", (b"1",)),
    ("convertBytes", ("1",)), ("convertBytes", (0.5,)), ("convertBytes", (1e-300,)),
    ("convertBytes", (float("inf"),)), ("convertBytes", (float("nan"),)), ("convertBytes", (True,)),
    ("convertBytes", (BadBool(),)), ("convertBytes", ([1],)), ("convertBytes", (5, [])),
    ("convertBytes", (5, None)), ("convertBytes", (5000, ["b", 1])), ("convertBytes", (5000, {})),
    ("convertBytes", (5000, "ab")), ("convertBytes", (2 ** 60, ("x",))),
    # ip_int
    ("ip_int", (None,)), ("ip_int", (b"1.2.3.4",)), ("ip_int", (10 ** 100,)), ("ip_int", (-1,)),
    ("ip_int", (BIG_TEXT,)), ("ip_int", (DIGITS,)), ("ip_int", (DOTS,)), ("ip_int", ("1.2.3." + DIGITS,)),
    ("ip_int", (TextBadEq("1.2.3.4"),)), ("ip_int", (TextBadHash("1.2.3.4"),)),
    ("ip_int", (TextBadStr("1.2.3.4"),)), ("ip_int", (BadStr(),)), ("ip_int", ("\u0661.\u0662",)),
    ("ip_int", ("1.2.3.4\x00",)), ("ip_int", ("99999999999999999999.1",)), ("ip_int", ("-1.-1",)),
    ("ip_int", (Splits(["1", "2"]),)), ("ip_int", (Splits([5, 6]),)), ("ip_int", (Splits(None),)),
    ("ip_int", (Splits(iter(["1"])),)), ("ip_int", (Splits(["1", BadStr()]),)),
    # int_ip
    ("int_ip", (None,)), ("int_ip", (10 ** 100,)), ("int_ip", (-(10 ** 100),)), ("int_ip", (-1,)),
    ("int_ip", (2 ** 64 - 1,)), ("int_ip", (2 ** 63,)), ("int_ip", (-(2 ** 63),)), ("int_ip", (True,)),
    ("int_ip", (2.5,)), ("int_ip", (1e300,)), ("int_ip", (float("inf"),)), ("int_ip", (float("nan"),)),
    ("int_ip", ("16909060",)), ("int_ip", (b"\x01",)), ("int_ip", (BadEq(),)), ("int_ip", ([1],)),
]


def _ids(cases):
    return [f"{f}-{i}" for i, (f, _) in enumerate(cases)]


@pytest.mark.parametrize("name,args", CONVERSION_CASES, ids=_ids(CONVERSION_CASES))
def test_conversions_behave_as_their_documented_steps(name, args):
    reference = {"parse_time": reference_scan.parse_time, "convertBytes": reference_scan.convert_bytes,
                 "ip_int": reference_scan.ip_int, "int_ip": reference_scan.int_ip}[name]
    want = outcome(reference, *args)
    got = outcome(getattr(accesslog, name), *args)
    assert same_outcome(got, want), (got, want)


class Units(list):
    """Unit names reached through Python code."""

    def __getitem__(self, i):
        return list.__getitem__(self, i)

    def __len__(self):
        return list.__len__(self)


class Number:
    """A true number whose quotient cannot be written with "%.2f"."""

    def __float__(self):
        return 5000.0

    def __truediv__(self, other):
        return BadStr()


def test_failed_formatting_is_reported_before_anything_else_runs():
    # Each of these once went on to run Python code with the formatting error
    # still pending, which the interpreter then reported as a SystemError.
    with pytest.raises(Boom):
        accesslog.parse_time("07", "Dec", "2026", BadStr())
    with pytest.raises(TypeError, match="real number"):
        accesslog.convertBytes(Number(), Units(["B", "KB"]))
    assert accesslog.convertBytes(5000, Units(["B", "KB"])) == "4.88 KB"


def test_fragment_whose_text_conversion_raises(monkeypatch):
    monkeypatch.setattr(accesslog, "agent_regex", BadStr())
    with pytest.raises(Boom):
        AccessLog("", files=["x"])
    monkeypatch.setattr(accesslog, "agent_regex", 5)
    assert AccessLog("", files=["x"]).p.pattern.endswith('\\"(5)\\"')


@pytest.mark.parametrize("name,args,kw", [
    ("parse_time", (), {}), ("parse_time", ("07", "Dec", "2026"), {}),
    ("parse_time", ("07", "Dec", "2026", "03:51:45", "x"), {}),
    ("parse_time", ("07", "Dec", "2026"), {"time": "03:51:45"}),
    ("convertBytes", (), {}), ("convertBytes", (1, ["B"], 3), {}), ("convertBytes", (1,), {"units": []}),
    ("ip_int", (), {}), ("ip_int", ("1", "2"), {}), ("ip_int", (), {"x": "1.2.3.4"}),
    ("int_ip", (), {}), ("int_ip", (1, 2), {}), ("int_ip", (), {"x": 1}),
    ("readTxt", (), {}), ("readTxt", (), {"path": "/x"}), ("dazevJson", (), {"path": "/x"}),
    ("readIpTxt", (), {}), ("readIpTxt", ("/x", None, 1), {}), ("readIpListTxt", ("/x",), {"e": 1}),
    ("isInBtJson", ([1],), {}), ("isInBtJson", ([1], [], []), {}), ("isInBtJson", ([1],), {"l": []}),
], ids=short)
def test_wrong_arguments_are_type_errors(name, args, kw):
    with pytest.raises(TypeError):
        getattr(accesslog, name)(*args, **kw)


# --- the address set -------------------------------------------------------------

def state(s):
    """The set's four members (copied deeply) and the names of all its attributes, to compare
    before and after."""
    return members(s), list(vars(s))


@pytest.fixture
def filled():
    s = cIP()
    for entry in ("1.2.3.4", "10.0.0.5-10.0.0.1", "10.1.0.0/16", "2001:db8::1", "2001:db8::/64"):
        s.add(entry)
    return s


@pytest.mark.parametrize("entry,istry,error", [
    (None, 0, AttributeError), (10 ** 100, 0, AttributeError), (-1, 1, AttributeError),
    (b"1.2.3.4", 0, TypeError), (["1.2.3.4"], 0, AttributeError), (BadStr(), 0, AttributeError),
    (BIG_TEXT, 0, ValueError), (DIGITS, 0, ValueError), (DIGITS, 1, ValueError), (DOTS, 1, ValueError),
    ("1.2.3.4-" + BIG_TEXT, 0, ValueError), ("1.2.3.4", BadBool(), Boom), ("*.*.*.*", 1, IndexError),
    ("*" * HUGE, 1, IndexError), ("1.2.3.*", 0, ValueError), ("10.", 0, ValueError), ("", 1, ValueError),
    ("-", 0, ValueError), ("1.2.3.4/" + DIGITS, 0, ValueError), ("1.2.3.4/99", 0, ValueError),
    ("2001:db8::/999", 0, ValueError), ("1.2.3.4-1.2.3.x", 0, ValueError), ("1.2.3.4-" + "9" * 50, 0, None),
    ("\u0661.\u0662.\u0663.\u0665", 0, None), (TextBadEq("1.2.3.5"), 0, None), (TextBadHash("2001:db8::2"), 0, None),
    (TextBadStr("5.6.7.8"), 1, None), ("0.0.0.0/0", 0, None), ("::/0", 0, None),
    ("2001:db8::1-2001:db8::9", 0, None), ("2001:db8::" + "a" * HUGE, 0, None),
], ids=short)
def test_address_set_add_stores_everything_or_nothing(filled, entry, istry, error):
    before = state(filled)
    if error is None:
        assert filled.add(entry, istry) is None
        assert state(filled) != before
        if isinstance(entry, str) and ":" not in entry and "/" not in entry and "-" not in entry:
            assert entry in filled
    else:
        with pytest.raises(error):
            filled.add(entry, istry)
        assert state(filled) == before


@pytest.mark.parametrize("entry,expected", [
    ("0.0.0.0/0", ("_cIP__list", (0, 4294967295))),
    ("::/0", ("_cIP__list6", ("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"))),
    ("1.2.3.4-" + "9" * 50, ("_cIP__list", (16909060, int("9" * 50)))),
    ("\u0661.\u0662.\u0663.\u0664", ("_cIP__dict", {16909060: 1})),
], ids=short)
def test_address_set_extreme_entries(entry, expected):
    s = cIP()
    s.add(entry)
    name, value = expected
    got = getattr(s, name)
    assert (got == value) if isinstance(value, dict) else (got == [value])


@pytest.mark.parametrize("key,with_ranges,expected", [
    (None, True, TypeError), (None, False, False), (10 ** 100, True, False), (-1, True, False),
    (-(10 ** 100), True, False), (16909060, True, True), (167772163, True, True), (2.0 ** 70, True, False),
    (b"1.2.3.4", True, TypeError), (b"1.2.3.4", False, False), ([1], True, TypeError),
    ({}, False, TypeError), (BadHash(), True, Boom), (BadEq(), True, Boom), (BadStr(), False, False),
    ("", True, ValueError), ("", False, ValueError), (BIG_TEXT, True, ValueError), (DIGITS, True, ValueError),
    (DOTS, True, ValueError), ("2001:db8::" + "0" * HUGE, True, True), (":" * HUGE, True, False),
    ("1.2.3.4", True, True), ("001.002.003.004", True, True), ("10.0.0.3", True, True),
    ("\u0661.\u0662.\u0663.\u0664", True, True), (TextBadEq("1.2.3.4"), True, True),
    (TextBadHash("1.2.3.4"), True, True), (TextBadHash("2001:db8::1"), True, Boom),
    (TextBadStr("10.0.0.3"), True, True), (True, True, False),
], ids=short)
def test_address_set_membership(filled, key, with_ranges, expected):
    s = filled if with_ranges else cIP()
    if not with_ranges:
        s.add("1.2.3.4")
        s.add("2001:db8::1")
    before = state(s)
    if isinstance(expected, type):
        for check in (lambda: key in s, lambda: s.get(key, 5), lambda: s[key], lambda: s.__contains__(key=key)):
            with pytest.raises(expected):
                check()
    else:
        assert (key in s) is expected and s.__contains__(key) is expected
        assert s.get(key, default="miss") == (1 if expected else "miss")
        assert s[key] == (1 if expected else None)
    assert state(s) == before


@pytest.mark.parametrize("key,value,error", [
    ([1], 1, TypeError), (BadHash(), 1, Boom), ("", 1, ValueError), (BIG_TEXT, 1, ValueError),
    (b"x", 1, None), (None, "v", None), (10 ** 100, 10 ** 100, None), ("2001:db8::9", None, None),
    (TextBadHash("2001:db8::9"), 1, Boom), (TextBadEq("1.2.3.4"), BadBool(), None), (-1, None, None),
], ids=short)
def test_address_set_item_assignment(filled, key, value, error):
    before = state(filled)
    if error:
        with pytest.raises(error):
            filled[key] = value
        with pytest.raises(error):
            filled.__setitem__(key, value)
        assert state(filled) == before
    else:
        filled[key] = value
        filled.__setitem__(key=key, value=value)
        if value is None and not (isinstance(key, str) and ":" in key):
            assert state(filled) == before  # removing a missing IPv4 key is no error
        else:
            assert filled.get(key, "miss") is value
        assert filled._cIP__list == before[0][1] and filled._cIP__list6 == before[0][3]


def test_address_set_refuses_deletion_and_wrong_arities(filled):
    before = state(filled)
    with pytest.raises(AttributeError):
        del filled["1.2.3.4"]
    for call in (lambda: cIP(1), lambda: cIP(x=1), lambda: filled.add(), lambda: filled.add("1", 2, 3),
                 lambda: filled.get(), lambda: filled.__nonzero__(1), lambda: filled.__setitem__("1.2.3.4"),
                 lambda: filled.__contains__(), lambda: filled.add(ip="1.2.3.4", other=1)):
        with pytest.raises(TypeError):
            call()
    assert state(filled) == before


@pytest.mark.parametrize("member,value", [
    ("_cIP__list", None), ("_cIP__list", [(1, 2, 3)]), ("_cIP__list", [("a", "b")]), ("_cIP__list", 5),
    ("_cIP__list", [(BadEq(), BadEq())]), ("_cIP__list", [None]), ("_cIP__dict", None), ("_cIP__dict", []),
    ("_cIP__dict6", 5), ("_cIP__list6", [(1, 2)]), ("_cIP__list", ((10 ** 100, -1),)),
], ids=short)
def test_address_set_with_replaced_members(member, value):
    s = cIP()
    setattr(s, member, value)
    for op in (lambda: "1.2.3.4" in s, lambda: 16909060 in s, lambda: "2001:db8::1" in s,
               lambda: s.get("1.2.3.4"), lambda: s.add("1.2.3.4"), lambda: s.add("1.2.3.0/30"),
               lambda: s.add("2001:db8::/120"), lambda: s.__setitem__("1.2.3.4", 2), lambda: s.__nonzero__()):
        ordinary_or_sound(op)
    delattr(s, member)
    with pytest.raises(AttributeError):
        (99 in s) if member in ("_cIP__list", "_cIP__dict") else ("2001:db8::99" in s)


def test_address_set_range_list_changed_between_lookups():
    s = cIP()
    s.add("10.0.0.1-10.0.0.9")
    assert 167772165 in s
    s._cIP__list[0] = (1, 2)
    assert 167772165 not in s and 1 in s
    s._cIP__list.append((167772160, 167772170))
    assert 167772165 in s
    s._cIP__list[:] = [(1, 2)]
    assert 167772165 not in s
    s._cIP__list.clear()
    assert 1 not in s
    s._cIP__list = [(5, 6)]
    assert 5 in s and 1 not in s


def test_range_bound_that_changes_the_list_while_it_is_scanned():
    s = cIP()

    class Shrinking:
        def __le__(self, other):
            s._cIP__list.clear()
            return False

        __ge__ = __le__

    s._cIP__list = [(1, 2), (Shrinking(), Shrinking()), (3, 4), (5, 6)]
    assert ordinary_or_sound(lambda: 5 in s)[1] in (True, False)
    assert s._cIP__list == []


# --- the readers ----------------------------------------------------------------------

LIST = "10.0.0.1\n10.0.0.2-10.0.0.4\n1.2.3.0/30\n"


@pytest.mark.parametrize("path", [None, 10 ** 100, [], BadStr(), -1, BIG_TEXT, "\x00", "", "/nonexistent"], ids=short)
def test_readers_with_odd_paths_answer_as_the_file_test_does(path, capsys):
    # The first step of every reader is os.path.isfile(path): an error there
    # is the reader's error, a false answer gives the empty result.
    want = outcome(os.path.isfile, path)
    for reader in (accesslog.readTxt, accesslog.readIpTxt, accesslog.readIpListTxt, accesslog.dazevJson):
        got = outcome(reader, path)
        if want[0] == "raises":
            assert got == want, reader
        else:
            assert want == ("ok", False)
            result = got[1]
            assert result == [] or result == {} or (isinstance(result, cIP) and vars(result) == vars(cIP()))
    assert capsys.readouterr().out == ""


def test_readers_take_bytes_paths_and_path_objects(list_file):
    import pathlib
    written = list_file(LIST)
    for path in (written.encode(), pathlib.Path(written), TextBadEq(written), TextBadHash(written)):
        assert accesslog.readTxt(path) == ["10.0.0.1", "10.0.0.2-10.0.0.4", "1.2.3.0/30"]
        assert accesslog.readIpTxt(path) == dict.fromkeys(
            ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "1.2.3.0", "1.2.3.1", "1.2.3.2", "1.2.3.3"], 1)
        assert 167772163 in accesslog.readIpListTxt(path)


@pytest.mark.parametrize("d", [[], 5, "text", BadHash(), (), BadEq()], ids=short)
def test_ip_list_reader_into_a_target_that_is_not_a_dictionary(list_file, d):
    # Each element's failure to store is discarded; the target is returned.
    assert accesslog.readIpTxt(list_file(LIST), d) is d


@pytest.mark.parametrize("d", [5, "text", {}, [], BadHash()], ids=short)
def test_address_list_reader_into_a_target_that_is_not_a_set(list_file, d, capsys):
    # Every refused element prints its traceback; the target is returned.
    before = copy.copy(d)
    assert accesslog.readIpListTxt(list_file(LIST), d) is d
    out = capsys.readouterr().out
    assert out.count("AttributeError: ") == 3 and out.count("'add'") == 3
    if isinstance(d, (dict, list)):
        assert d == before


def test_readers_of_a_huge_list_file(tmp_path, capsys):
    p = tmp_path / "huge.txt"
    p.write_text(("x" * HUGE) + "\n" + ("1" * HUGE) + "\n10.0.0.1\n" + "(" + "|" * 1000 + ")\n", encoding="utf-8")
    entries = accesslog.readTxt(str(p))
    assert [len(e) for e in entries] == [HUGE, HUGE, 8, 1002]
    assert accesslog.readIpTxt(str(p)) == {"10.0.0.1": 1}
    s = accesslog.readIpListTxt(str(p))
    assert s._cIP__dict == {167772161: 1}
    assert capsys.readouterr().out.count("ValueError: ") == 2 + 1001


@pytest.mark.parametrize("content,error", [
    ("[" * 100000 + "]" * 100000, RecursionError), ("", json.JSONDecodeError),
    ("[" + "1," * (HUGE // 2) + "1]", None), ('"' + "x" * HUGE + '"', None), (b"\xff\xfe[]", UnicodeDecodeError),
    ("1e999999", None), ("[NaN, Infinity]", None), ("9" * 5000, ValueError),
], ids=short)
def test_rule_file_contents(tmp_path, content, error):
    p = tmp_path / "rules.json"
    (p.write_bytes if isinstance(content, bytes) else p.write_text)(content)
    if error:
        with pytest.raises(error):
            accesslog.dazevJson(str(p))
    else:
        want = json.loads(content)
        got = accesslog.dazevJson(str(p))
        assert got == want or (got != got and want != want) or str(got) == str(want)


RULE_CASES = [
    ([10, 0, 0, 5], [[[10, 0, 0, 1], [10, 0, 0, 9]]]),
    (None, [[[10, 0, 0, 1], [10, 0, 0, 9]]]), ([10, 0, 0, 5], None), ([10, 0, 0, 5], 10 ** 100),
    ([10, 0, 0, 5], "ab"), ([10, 0, 0, 5], b"ab"), ([10, 0, 0, 5], [BadEq()]), ([10, 0, 0, 5], [[BadEq(), [1]]]),
    ([10, 0, 0, 5], [[[1], BadEq()]]), ([10, 0, 0, 5], [[[1], BadStr()]]), ([10, 0, 0, 5], [[[10 ** 100], [1]]]),
    ([10 ** 100], [[[1], [10 ** 101]]]), ([-1], [[[-(10 ** 100)], [0]]]), ("x" * HUGE, [["a", "z"]]),
    (b"1", [[b"0", b"2"]]), ([10, 0, 0, 5], [[[1]]]), ([10, 0, 0, 5], [{}]), ([10, 0, 0, 5], [{0: [1], 1: [99]}]),
    ([10, 0, 0, 5], [[[10, 0, 0, 5], [10, 0, 0, 5]]] * 100000), (BadEq(), [[[1], [2]]]),
    ([10, 0, 0, 5], [[[11], [12]], [[1]]]), ([10, 0, 0, 5], iter([[[1], [99]], None])),
    ([10, 0, 0, 5], ({"a": 1},)), ([10, 0, 0, 5], {"key": "value"}), ([10, 0, 0, 5], {}),
]


@pytest.mark.parametrize("ip2,rules", RULE_CASES, ids=[f"rules-{i}" for i in range(len(RULE_CASES))])
def test_rule_test_behaves_as_its_documented_steps(ip2, rules):
    if hasattr(rules, "__next__"):
        rules = list(rules)
        want = outcome(reference_scan.is_in_bt_json, ip2, iter(rules))
        got = outcome(accesslog.isInBtJson, ip2, iter(rules))
    else:
        want = outcome(reference_scan.is_in_bt_json, ip2, rules)
        got = outcome(accesslog.isInBtJson, ip2, rules)
    assert same_outcome(got, want), (got, want)


def test_rule_test_with_a_failing_iterator():
    def rules():
        yield [[1], [2]]
        raise Boom("iteration")

    with pytest.raises(Boom):
        accesslog.isInBtJson([10], rules())
    assert accesslog.isInBtJson([1], rules()) == 1


# --- the log object and the scans ----------------------------------------------------

@pytest.mark.parametrize("path,files", [
    (None, None), (10 ** 100, None), (-1, None), (BIG_TEXT, None), ([], None), (BadStr(), None), ("", 0),
    ("", ""), ("", []), ("", b""), ("/nonexistent/x", None), ("\x00", None),
], ids=short)
def test_log_object_with_odd_sources_fails_as_open_does(path, files):
    want = outcome(open, path)
    if want[0] == "ok":
        want[1].close()
    got = outcome(AccessLog, path, files)
    assert got[0] == "raises" and got[1] is want[1], (got, want)


def test_log_object_with_a_source_whose_truth_test_raises():
    with pytest.raises(Boom):
        AccessLog("", files=BadBool())


GOOD = [line(ip="1.1.1.1"), line(ip="1.1.1.1", request="POST /a HTTP/1.1"), line(ip="2.2.2.2")]


@pytest.mark.parametrize("bad,error", [
    (b"1.1.1.1 - - bytes", TypeError), (5, TypeError), (BadStr(), TypeError), ([line()], TypeError),
    (TextBadBool(line(ip="9.9.9.9")), Boom), (BadBool(), Boom),
    (line(ip="9.9.9.9", when="30/Feb/2026:03:51:45 +0000"), ValueError),
    (line(ip="9.9.9.9", when="07/Dec/" + "2" * 5000 + ":03:51:45 +0000"), ValueError),
], ids=short)
@pytest.mark.parametrize("by_path", [False, True], ids=["ngx", "ngx_path"])
@pytest.mark.parametrize("source", ["list", "iterator"], ids=short)
def test_scan_stopped_by_a_bad_line_keeps_what_it_counted(bad, error, by_path, source):
    lines = GOOD + [bad] + GOOD
    log = AccessLog("", files=lines if source == "list" else iter(lines))
    with pytest.raises(error):
        log.ngx_path() if by_path else log.ngx()
    if by_path:
        expected = {"": {"1.1.1.1": 1, "2.2.2.2": 1}, "/a": {"1.1.1.1": 1}}
        assert {k: r["ips"] for k, r in log.records.items()} == expected
        assert sum(r["qts"] for r in log.records.values()) == 3
    else:
        expected = {"1.1.1.1": 2, "2.2.2.2": 1}
        if error is ValueError:
            expected["9.9.9.9"] = 0  # entered before its time failed
        assert {k: r["qts"] for k, r in log.records.items()} == expected
        assert log.records["1.1.1.1"]["post"] == 1


BLOCK = accesslog._scan_limits()["read_block"]  # the size of the blocks the file reader uses


def file_cases():
    tail = line(ip="5.5.5.5", agent="\u00e9\u4e2d\U0001f600").encode()
    cases = {"empty": b"", "lone-cr": b"\r", "nul": b"\x00" * 10 + b"\n" + line().encode() + b"\x00\n",
             "no-newline": ("x" * HUGE).encode() + b"\n" + line().encode(), "bom": b"\xef\xbb\xbf" + line().encode(),
             "bad-utf8": line().encode() + b"\n" + line(ip="6.6.6.6").encode() + b"\xc3\n" + line().encode(),
             # an undecodable byte that starts a line, after a lone "\r" and after "\r\n"
             "bad-after-cr": line().encode() + b"\r\xff" + line(ip="6.6.6.6").encode() + b"\n",
             "bad-after-crlf": line().encode() + b"\r\n\xff" + line(ip="6.6.6.6").encode() + b"\n"}
    for shift in range(-4, 3):
        for name, piece in (("crlf", b"\r\n"), ("cr", b"\r"), ("multibyte", "\u4e2d\U0001f600".encode()),
                            ("invalid", b"\xe4\xb8")):
            head = line(ip="7.7.7.7").encode() + b"\n"
            first = head + b"#" * (BLOCK + shift - len(head) - 1) + b" "
            cases[f"{name}{shift:+d}"] = first + piece + b"\n" + tail + piece + line(ip="8.8.8.8").encode() + b"\n"
    return cases


@pytest.mark.parametrize("name", list(file_cases()))
def test_log_files_read_in_blocks_give_what_the_host_reads(tmp_path, name):
    # The host's own text file stops at the first undecodable chunk of 8 KB,
    # dropping the whole lines before the bad byte in that chunk; the scan
    # counts every whole line before it. Either way the error is the host's.
    content = file_cases()[name]
    path = tmp_path / "access.log"
    path.write_bytes(content)
    undecodable = reference_scan.file_lines(content)[1] is not None
    for scan in ("ngx", "ngx_path"):
        log, twin = AccessLog(str(path)), AccessLog(str(path))
        got = outcome(getattr(log, scan))
        error, records = reference_scan.run(reference_scan.SCANS[scan], twin)
        assert got[0] == ("raises" if error else "ok") and (not error or got[1] is type(error))
        if undecodable:
            assert type(error) is UnicodeDecodeError
            records = reference_scan.run_bytes(reference_scan.SCANS[scan], content, log.p)[1]
        assert reference_scan.snapshot(log.records) == reference_scan.snapshot(records)
        if not error:
            assert log.file.read() == "" and twin.file.read() == ""


@pytest.mark.parametrize("by_path", [False, True], ids=["ngx", "ngx_path"])
def test_false_items_are_skipped_and_odd_text_is_read(by_path):
    lines = [None, 0, "", [], (), False, TextBadEq(GOOD[0]), TextBadHash(GOOD[1]), TextBadStr(GOOD[2]),
             "x" * HUGE, line(ip="3.3.3.3", request="GET /" + "p" * HUGE), line(ip="3.3.3.3", agent="a" * HUGE)]
    for source in (lines, iter(lines)):
        log = AccessLog("", files=source)
        records = log.ngx_path() if by_path else log.ngx()
        if by_path:
            assert sorted(len(k) for k in records) == [0, 2, 1 + HUGE]
            assert records[""]["ips"] == {"1.1.1.1": 1, "2.2.2.2": 1, "3.3.3.3": 1}
        else:
            assert {k: r["qts"] for k, r in records.items()} == {"1.1.1.1": 2, "2.2.2.2": 1, "3.3.3.3": 2}
            assert records["3.3.3.3"]["ua"] == "a" * HUGE


ODD_LINES = [
    line(ip="1.1.1.1", agent="a\ud800b"), line(ip="1.1.1.2", request="GET /\udcff HTTP/1.1"),
    line(ip="1.1.1.3", refer="\ud800"), line(ip="1.1.1.4", when="07/D\ud800c/2026:03:51:45 +0000"),
    line(ip="1.1.1.5", agent="\x00\x85\u2028"), line(ip="1.1.1.6", status="\u0662\u0660\u0660", size="\uff15"),
    "1.1.1.7\u3000-\x1c-\u2003" + line()[line().index("["):], line(ip="1.1.1.8", request="GET /a\nb HTTP/1.1"),
    line(ip="1.1.1.9", size="9" * 30), line(ip="1.1.1.10", request="\x00 \x00"), "\x00" * 100 + line(ip="2.2.2.2"),
    line(ip="1.1.1.11", when="07/Dec/2026:03:51:45\u3000+0000"), line(ip="1.1.1.12", agent='"'),
    line(ip="\u0661.\u0661.\u0661.\u0661"), line(ip="1.1.1.13", request="GET " + "/\u00e9" * 1000 + " HTTP/1.1"),
]
TROUBLE = [line(ip="3.3.3.3", status="2" * 5000), line(ip="3.3.3.4", size="9" * 5000),
           line(ip="3.3.3.5", when="07/Dec/2026:03:51:45.123 +0000"), TextBadBool(line(ip="3.3.3.6"))]


@pytest.mark.parametrize("tail", [None] + TROUBLE, ids=["odd"] + [f"odd+trouble{i}" for i in range(len(TROUBLE))])
@pytest.mark.parametrize("key", [None, "/a", "1.1.1.8"])
def test_odd_lines_are_scanned_as_the_host_does(tail, key):
    lines = ODD_LINES + ([tail, line(ip="4.4.4.4")] if tail is not None else [])
    for name in ("ngx", "ngx_path"):
        for source in (list, iter):
            log = AccessLog("", files=source(lines))
            got = outcome(getattr(log, name), key)
            twin = AccessLog("", files=source(lines))
            error, records = reference_scan.run(getattr(reference_scan, name), twin, key)
            assert got[0] == ("raises" if error else "ok"), (name, got, error)
            if error:
                assert got[1] is type(error)
            assert reference_scan.snapshot(log.records) == reference_scan.snapshot(records)


class Meddler:
    """Changes the records it is given, a different way at each call."""

    def __init__(self):
        self.records, self.calls = None, 0

    def __call__(self):
        self.calls += 1
        records, step = self.records, self.calls % 7
        if not records:
            return
        first = next(iter(records))
        if step == 0:
            records.clear()
        elif step == 1:
            records[first] = {}
        elif step == 2 and isinstance(records[first], dict):
            records[first]["qts"] = 10 ** 30
        elif step == 3 and isinstance(records[first], dict):
            records[first].pop("ips", None)
        elif step == 4:
            del records[first]
        elif step == 6 and isinstance(records[first], dict) and isinstance(records[first].get("ips"), dict):
            records[first]["ips"]["10.0.0.0"] = 7  # a count the scan did not make
        else:
            records["extra"] = dict(records[first]) if isinstance(records[first], dict) else 5


MEDDLED_LINES = [line(ip=f"10.0.{i % 3}.{i % 2}", when=f"07/Dec/0999:03:51:{i:02d} +0000",
                      request=("POST" if i % 4 else "GET") + f" /p{i % 3} HTTP/1.1") for i in range(40)]


@pytest.mark.parametrize("name", ["ngx", "ngx_path"])
@pytest.mark.parametrize("hook", ["source", "time", "time-list"])
def test_foreign_code_that_changes_the_records_during_a_scan(name, hook, monkeypatch):
    # The same changes, at the same points, through the module's scan and the
    # plain statement of it: the same error (or none) and the same records.
    results = []
    for scan in (lambda log: getattr(log, name)(),
                 lambda log: reference_scan.run(getattr(reference_scan, name), log)):
        meddler = Meddler()

        def lines():
            for x in MEDDLED_LINES:
                if hook == "source":
                    meddler()
                yield x

        class Time:
            def strptime(self, text, fmt):
                meddler()
                return time.strptime(text, fmt)

            strftime = staticmethod(time.strftime)

        if hook.startswith("time"):
            monkeypatch.setattr(accesslog, "time", Time())
            monkeypatch.setattr(reference_scan, "time", Time())
        # A list is read without foreign code between its lines: the time functions are the
        # only place where the changes come.
        log = AccessLog("", files=list(MEDDLED_LINES) if hook == "time-list" else lines())
        meddler.records = log.records
        try:
            error = scan(log)
            error = error[0] if isinstance(error, tuple) else None
        except Exception as e:
            error = e
        monkeypatch.undo()
        results.append((type(error), meddler.calls, reference_scan.snapshot(log.records)))
    assert results[0] == results[1]


@pytest.mark.parametrize("name, key", [("ngx", "10.0.0.3"), ("ngx_path", "/later")])
def test_record_put_in_place_by_foreign_code_before_its_first_line(name, key, monkeypatch):
    # Code run by the time functions puts a record under a key that the log reaches later:
    # the scan adds to that record, as counting line by line does.
    lines = [line(ip=f"10.0.0.{i % 3}", when="07/Dec/0999:03:51:40 +0000") for i in range(6)]
    lines += [line(ip="10.0.0.3", request="GET /later HTTP/1.1")] * 3
    results = []
    for scan in (lambda log: getattr(log, name)(),
                 lambda log: reference_scan.run(getattr(reference_scan, name), log)):
        log = AccessLog("", files=list(lines))
        records = log.records

        class Time:
            def strptime(self, text, fmt):
                if key not in records:
                    records[key] = {"3xx": 0, "4xx": 0, "5xx": 0, "qts": 100, "post": 0, "body_bytes": 0,
                                    "ua": "", "lasttime": "", "ips": {"10.0.0.3": 7}}
                return time.strptime(text, fmt)

            strftime = staticmethod(time.strftime)

        monkeypatch.setattr(accesslog, "time", Time())
        monkeypatch.setattr(reference_scan, "time", Time())
        scan(log)
        monkeypatch.undo()
        results.append(reference_scan.snapshot(log.records))
    assert results[0] == results[1]
    assert log.records[key]["qts"] == 103


def test_scan_of_a_plain_text_as_source():
    # A text is an iterable of one-character lines: none of them matches.
    assert AccessLog("", files=GOOD[0]).ngx() == {}
    assert AccessLog("", files=GOOD[0]).ngx_path() == {}


@pytest.mark.parametrize("source", [5, 10 ** 100, BadBool, object()], ids=short)
def test_scan_of_a_source_that_cannot_be_iterated(source):
    if source is BadBool:
        source = type("NoIter", (), {"__bool__": lambda self: True})()
    log = AccessLog("", files=source)
    for scan in (log.ngx, log.ngx_path):
        with pytest.raises(TypeError):
            scan()
    assert log.records == {}


def test_scan_of_an_iterator_that_fails_midway():
    def lines():
        yield GOOD[0]
        yield GOOD[2]
        raise Boom("source")

    log = AccessLog("", files=lines())
    with pytest.raises(Boom):
        log.ngx()
    assert {k: r["qts"] for k, r in log.records.items()} == {"1.1.1.1": 1, "2.2.2.2": 1}


@pytest.mark.parametrize("key,error", [
    (10 ** 100, TypeError), (-1, TypeError), (b"/a", TypeError), (b"1.1.1.1", TypeError), ([1], TypeError),
    (BadBool(), Boom), (BadEq(), TypeError), ("(", re.error), ("a" * 100 + "(", re.error),
    (TextBadHash("a|b"), Boom),
], ids=short)
def test_scan_with_an_odd_key(key, error):
    log = AccessLog("", files=list(GOOD))
    with pytest.raises(error):
        log.ngx(key)
    assert log.records == {}
    if error is TypeError or error is Boom and isinstance(key, BadBool):
        with pytest.raises(error):
            log.ngx_path(key)
        assert log.records == {}


@pytest.mark.parametrize("key,by_address,by_path", [
    ("/" + "a" * HUGE, {}, 3), ("x" * HUGE, {}, 3), ("1.1.1.1\n", {"1.1.1.1": 2, "2.2.2.2": 1}, 0),
    ("1.1.1.1\n\n", {}, 3), ("\u0661.\u0661.\u0661.\u0661", {}, 3), ("/a", {"1.1.1.1": 1}, 3),
    (TextBadEq("/a"), {"1.1.1.1": 1}, 3), (TextBadEq("1.1.1.1"), {"1.1.1.1": 2, "2.2.2.2": 1}, Boom),
    (TextBadStr("/"), {"1.1.1.1": 2, "2.2.2.2": 1}, 3), (TextBadHash("/"), {"1.1.1.1": 2, "2.2.2.2": 1}, 3),
], ids=short)
def test_scan_with_a_huge_or_odd_text_key(key, by_address, by_path):
    # A text subclass counts as its text. The per-path comparison of each
    # address with an address key is an exact text comparison: done natively
    # it never meets the key's own __ne__, done by the host it raises there.
    log = AccessLog("", files=list(GOOD))
    assert {k: r["qts"] for k, r in log.ngx(key).items()} == by_address
    log = AccessLog("", files=list(GOOD))
    if by_path is Boom:
        got = ordinary_or_sound(log.ngx_path, key, sound=lambda r: {k: v["ips"] for k, v in r.items()} == {
            "": {"1.1.1.1": 1}, "/a": {"1.1.1.1": 1}})
        assert got[0] == "ok" or got[1] is Boom
    else:
        assert sum(r["qts"] for r in log.ngx_path(key).values()) == by_path


@pytest.mark.parametrize("by_path", [False, True], ids=short)
def test_scan_into_replaced_records_or_pattern(by_path):
    log = AccessLog("", files=list(GOOD))
    for records in (None, [], 5, "text"):
        log.records = records
        with pytest.raises((TypeError, AttributeError)):
            log.ngx_path() if by_path else log.ngx()
    log.records = {"1.1.1.1": {"qts": "x"}, "": {"qts": 0}}
    ordinary_or_sound(log.ngx_path if by_path else log.ngx)
    log.records = {}
    for p in (None, 5, BadStr()):
        log.p = p
        with pytest.raises(AttributeError):
            log.ngx_path() if by_path else log.ngx()
    del log.p
    with pytest.raises(AttributeError):
        log.ngx()
    assert log.records == {}


def test_objects_built_without_their_constructor_or_twice(list_file):
    bare = AccessLog.__new__(AccessLog)
    for call in (bare.ngx, bare.ngx_path, bare.sort, bare.sort_path, lambda: bare.sort("path")):
        with pytest.raises(AttributeError):
            call()
    bare_set = cIP.__new__(cIP)
    for call in (lambda: "1.2.3.4" in bare_set, lambda: bare_set.add("1.2.3.4"), bare_set.__nonzero__,
                 lambda: bare_set.get("2001:db8::1"), lambda: bare_set.__setitem__("1.2.3.4", 1)):
        with pytest.raises(AttributeError):
            call()
    path = list_file(LIST)
    log = AccessLog(path)
    log.__init__("", files=list(GOOD))
    log.__init__(path)
    assert log.ngx() == {}  # the list file holds no log line
    s = cIP()
    s.add("10.0.0.1-10.0.0.9")
    assert 167772165 in s
    s.__init__()
    assert 167772165 not in s and vars(s) == vars(cIP())


@pytest.mark.parametrize("call", [
    lambda: AccessLog.ngx(5), lambda: AccessLog.sort(cIP()), lambda: AccessLog.sort_path(None),
    lambda: cIP.add(AccessLog.__new__(AccessLog), "1.2.3.4"), lambda: cIP.get(5, "1.2.3.4"),
    lambda: cIP.__contains__("1.2.3.4", "1.2.3.4"), lambda: cIP.__nonzero__([]),
    lambda: AccessLog.__init__(cIP(), "x"), lambda: cIP.__init__(AccessLog.__new__(AccessLog)),
])
def test_methods_called_on_the_wrong_kind_of_object(call):
    with pytest.raises(TypeError):
        call()


def test_a_set_that_holds_itself_is_collected():
    import gc
    import weakref
    s = cIP()
    s.add("10.0.0.1-10.0.0.2")
    s._cIP__list.append((s, s))
    s.me = s
    assert 167772161 in s
    with pytest.raises(TypeError):
        16909060 in s  # the set is no range bound
    s._cIP__list[1] = s
    with pytest.raises((TypeError, ValueError)):
        1 in s  # a set is no (low, high) pair
    gone = weakref.ref(s)
    del s
    gc.collect()
    assert gone() is None


# --- the rankings ------------------------------------------------------------------------

def record(qts=1, body_bytes=0, **extra):
    return {"3xx": 0, "4xx": 0, "5xx": 0, "qts": qts, "post": 0, "body_bytes": body_bytes, "ua": "",
            "lasttime": "", **extra}


@pytest.mark.parametrize("key,error", [
    (BadEq(), Boom), ([], None), (10 ** 100, "any"), (b"qts", "any"), (-1, "any"), ("x" * HUGE, "any"),
], ids=short)
def test_address_ranking_with_an_odd_key(key, error):
    log = AccessLog("", files=["x"])
    log.records = {"1.1.1.1": record(3), "2.2.2.2": record(5)}
    before = copy.deepcopy(log.records)
    if error is None:
        assert [ip for ip, _ in log.sort(key)] == ["2.2.2.2", "1.1.1.1"]
    elif error == "any":
        with pytest.raises(Exception):
            log.sort(key)
        assert log.records == before
    else:
        with pytest.raises(error):
            log.sort(key)
        assert log.records == before


def test_address_ranking_with_a_marking_flag_whose_truth_test_raises(monkeypatch):
    monkeypatch.setattr(accesslog, "readIpListTxt", lambda path: pytest.fail("no list is read"))
    log = AccessLog("", files=["x"])
    log.records = {"1.1.1.1": record()}
    before = copy.deepcopy(log.records)
    with pytest.raises(Boom):
        log.sort("qts", BadBool())
    assert log.records == before


@pytest.mark.parametrize("values,error", [
    ([3, "x"], TypeError), ([3, None], TypeError), ([BadEq(), BadEq()], Boom), ([10 ** 100, -(10 ** 100)], None),
    ([2.5, float("nan")], None), ([[1], [2]], None),
], ids=short)
def test_address_ranking_of_odd_values_changes_nothing_when_it_fails(values, error):
    log = AccessLog("", files=["x"])
    log.records = {f"1.1.1.{i}": record(qts=v) for i, v in enumerate(values, 1)}
    before = copy.deepcopy(log.records) if error is not Boom else None
    if error:
        with pytest.raises(error):
            log.sort("qts")
        if before is not None:
            assert log.records == before
    else:
        ranked = log.sort("qts")
        want = sorted(log.records.items(), key=lambda x: x[1]["qts"], reverse=True)
        assert [ip for ip, _ in ranked] == [ip for ip, _ in want]
        assert all(r["body_bytes2"] == "0B" for r in log.records.values())


@pytest.mark.parametrize("bad,error", [(-1, ValueError), ("x", TypeError), (BadBool(), Boom),
                                       (10 ** 400, OverflowError), (float("nan"), ValueError)], ids=short)
def test_address_ranking_keeps_the_byte_texts_written_before_a_failure(bad, error):
    log = AccessLog("", files=["x"])
    log.records = {"1.1.1.1": record(3, 1536), "2.2.2.2": record(2, bad), "3.3.3.3": record(1, 2048)}
    with pytest.raises(error):
        log.sort("qts")
    assert log.records["1.1.1.1"]["body_bytes2"] == "1.50 KB"
    assert "body_bytes2" not in log.records["2.2.2.2"] and "body_bytes2" not in log.records["3.3.3.3"]


@pytest.mark.parametrize("records", [
    None, 5, [], {"1.1.1.1": 5}, {"1.1.1.1": None}, {"1.1.1.1": {}}, {"1.1.1.1": []}, {"1.1.1.1": "text"},
], ids=short)
def test_rankings_of_records_that_are_not_dictionaries(records):
    log = AccessLog("", files=["x"])
    log.records = records
    for rank in (log.sort, log.sort_path, lambda: log.sort("lasttime"), lambda: log.sort("path")):
        with pytest.raises(ORDINARY):
            rank()


@pytest.mark.parametrize("address", [5, None, b"1.1.1.1", 10 ** 100, "", "x" * HUGE, BadStr(), "1.1.1.1.1"], ids=short)
def test_address_ranking_marks_odd_addresses_or_fails_plainly(address, monkeypatch):
    monkeypatch.setattr(accesslog, "readIpListTxt", lambda path: cIP())
    monkeypatch.setattr(accesslog, "dazevJson", lambda path: [[[0], [9]]])
    log = AccessLog("", files=["x"])
    log.records = {"1.1.1.1": record(2), address: record(1)}
    ordinary_or_sound(log.sort, "qts", 1, sound=lambda ranked: len(ranked) == 2)
    assert log.records["1.1.1.1"]["body_bytes2"] == "0B"  # ranked first, marked before the odd one


@pytest.mark.parametrize("ips,error", [
    (5, AttributeError), (None, AttributeError), ([], AttributeError), ({"a": "x"}, TypeError),
    ({"a": None}, TypeError), ({"a": 10 ** 100, "b": 3, "c": 2}, None), ({BadHash.__name__: BadEq()}, Boom),
], ids=short)
def test_path_ranking_of_odd_address_tables(ips, error):
    log = AccessLog("", files=["x"])
    log.records = {"/a": record(5, ips={"x": 9}), "/b": record(3, ips=ips), "/c": record(1, ips={})}
    if error:
        with pytest.raises(error):
            log.sort_path()
        assert log.records["/a"]["ips"] == [("x", 9)]
        assert "body_bytes2" in log.records["/b"] and "body_bytes2" not in log.records["/c"]
    else:
        ranked = log.sort_path()
        assert dict(ranked)["/b"]["ips"] == [("a", 10 ** 100), ("b", 3)]


class MeddlingSet:
    """An address list whose membership test changes the records."""

    def __init__(self, meddler):
        self.meddler = meddler

    def __contains__(self, ip):
        self.meddler()
        return False


@pytest.mark.parametrize("hook", ["lists", "rules", "convertBytes", "counts"])
def test_foreign_code_that_changes_the_records_during_a_ranking(hook, monkeypatch):
    meddler = Meddler()
    log = AccessLog("", files=list(MEDDLED_LINES))
    meddler.records = log.records
    if hook == "counts":
        log.ngx_path()

        class Count(int):
            def __gt__(self, other):
                meddler()
                return int(self) > other

            __lt__ = __gt__
        for rec in log.records.values():
            rec["ips"] = {ip: Count(n) for ip, n in rec["ips"].items()}
        rank = log.sort_path
    else:
        log.ngx()
        real_convert, real_test = accesslog.convertBytes, accesslog.isInBtJson
        monkeypatch.setattr(accesslog, "readIpListTxt", lambda path: MeddlingSet(
            meddler if hook == "lists" else lambda: None))
        monkeypatch.setattr(accesslog, "dazevJson", lambda path: [[[0], [99]]])
        if hook == "rules":
            monkeypatch.setattr(accesslog, "isInBtJson", lambda ip2, L: (meddler(), real_test(ip2, L))[1])
        if hook == "convertBytes":
            monkeypatch.setattr(accesslog, "convertBytes", lambda b: (meddler(), real_convert(b))[1])

        def rank():
            return log.sort("qts", 1)
    for _ in range(4):
        got = ordinary_or_sound(rank, sound=lambda ranked: all(
            type(pair) is tuple and len(pair) == 2 and isinstance(pair[1], dict) for pair in ranked))
    assert meddler.calls > 0 and got is not None


# --- location lookup and update check --------------------------------------------------

class Reader:
    def __init__(self, answer):
        self.answer = answer

    def lookup(self, ip):
        return self.answer


@pytest.fixture
def restore_class():
    saved = {k: AccessLog.__dict__[k] for k in ("_qqwry", "new_version")}
    saved_requests = accesslog.requests
    yield
    for k, v in saved.items():
        setattr(AccessLog, k, v)
    accesslog.requests = saved_requests


@pytest.mark.parametrize("ip,cache,error", [
    (None, {}, None), (10 ** 100, {}, None), (b"1.1.1.1", {}, None), ("x" * HUGE, {}, None),
    ([1], {}, TypeError), (BadHash(), {}, Boom), (TextBadHash("1.1.1.1"), {}, Boom), ("1.1.1.1", None, TypeError),
    ("1.1.1.1", [], TypeError), ("1.1.1.1", 5, TypeError), ("1.1.1.1", "text", TypeError),
], ids=short)
def test_location_lookup_with_odd_addresses_and_caches(restore_class, ip, cache, error):
    AccessLog._qqwry = Reader(["A", "B"])
    if error:
        with pytest.raises(error):
            AccessLog.getIpInfo(ip, cache)
        if isinstance(cache, dict):
            assert cache == {}
    else:
        assert AccessLog.getIpInfo(ip, cache) == "A B"
        assert list(cache.values()) == ["A B"]


@pytest.mark.parametrize("answer,error", [
    (["a", 1], TypeError), ([b"a"], TypeError), ((None,), TypeError), (["x" * HUGE, "y"], None),
    (BadStr(), None), (BadEq(), None), (10 ** 100, None), ([], None), (type("L", (list,), {
        "__iter__": lambda self: (_ for _ in ()).throw(Boom("iter"))})(["a"]), Boom),
], ids=short)
def test_location_lookup_with_odd_reader_answers(restore_class, answer, error):
    AccessLog._qqwry = Reader(answer)
    cache = {}
    if error:
        with pytest.raises(error):
            AccessLog.getIpInfo("1.1.1.1", cache)
        assert cache == {}
    else:
        got = AccessLog.getIpInfo("1.1.1.1", cache)
        if isinstance(answer, list):
            assert got == " ".join(answer)
        else:
            assert got is answer
        assert list(cache) == ["1.1.1.1"] and cache["1.1.1.1"] is got


@pytest.mark.parametrize("reader", [5, "text", object(), type("R", (), {"lookup": 5})()], ids=short)
def test_location_lookup_with_an_odd_reader(restore_class, reader):
    AccessLog._qqwry = reader
    with pytest.raises((AttributeError, TypeError)):
        AccessLog.getIpInfo("1.1.1.1", {})


class HostileRequests:
    def __init__(self, reply):
        self.reply = reply

    def get(self, url, **kw):
        if isinstance(self.reply, type) and issubclass(self.reply, BaseException):
            raise self.reply("get")
        return self.reply


class Reply:
    def __init__(self, value):
        self.value = value

    def json(self):
        if isinstance(self.value, type) and issubclass(self.value, BaseException):
            raise self.value("json")
        return self.value


@pytest.mark.parametrize("requests,expected", [
    (HostileRequests(Boom), None), (HostileRequests(Reply(Boom)), None), (HostileRequests(None), None),
    (HostileRequests(Reply(BadBool())), "same"), (HostileRequests(Reply("x" * HUGE)), "same"),
    (5, None), (HostileRequests(Reply(RecursionError)), None), (HostileRequests(MemoryError), None),
], ids=short)
def test_update_check_discards_every_failure(restore_class, requests, expected, capfd):
    AccessLog.new_version = None
    accesslog.requests = requests
    if expected == "same":
        got = outcome(AccessLog.get_version)
        stored = AccessLog.__dict__["new_version"]
        assert stored is requests.reply.value
        assert got == ("ok", stored) or got == ("raises", Boom)  # the truth test of the answer raises
    else:
        assert AccessLog.get_version() is None
        assert AccessLog.new_version is None
    assert capfd.readouterr() == ("", "")


def test_update_check_with_a_stored_value_whose_truth_test_raises(restore_class):
    AccessLog.new_version = BadBool()
    accesslog.requests = HostileRequests(Reply({"v": 1}))
    with pytest.raises(Boom):
        AccessLog.get_version()
