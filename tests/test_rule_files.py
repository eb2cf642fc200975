"""Firewall rule files: dazevJson reads them, isInBtJson tests an address key."""
import json

import pytest

from accesslog import dazevJson, isInBtJson

RULE = [[10, 0, 0, 1], [10, 0, 0, 9]]


def key(text):
    return [int(p) for p in text.split(".")]


def test_absent_file_is_a_new_empty_list(tmp_path):
    a = dazevJson(str(tmp_path / "ip_white.json"))
    b = dazevJson(str(tmp_path / "ip_white.json"))
    assert a == [] and a is not b
    assert dazevJson(str(tmp_path)) == []
    assert isInBtJson(key("10.0.0.1"), a) is None


@pytest.mark.parametrize("value", [
    [[[192, 168, 1, 0], [192, 168, 1, 255]], [[10, 0, 0, 1], [10, 0, 0, 9], "note"]],
    {"rules": [1, 2.5, "x", True, False, None]},
    [],
    {},
    "text",
])
def test_the_parsed_value_is_returned_unchanged(rule_file, value):
    got = dazevJson(rule_file(json.dumps(value)))
    assert got == value
    assert type(got) is type(value)


@pytest.mark.parametrize("content", [b"", b"not json", b"[[1,2]", b"\n"])
def test_a_file_that_is_not_json_raises_the_decoder_error(rule_file, content):
    with pytest.raises(json.JSONDecodeError):
        dazevJson(rule_file(content))


def test_dazev_json_is_positional_only(rule_file):
    path = rule_file("[]")
    with pytest.raises(TypeError):
        dazevJson(path=path)
    assert dazevJson(path) == []


@pytest.mark.parametrize("address, result", [
    ("10.0.0.1", 1), ("10.0.0.5", 1), ("10.0.0.9", 1),
    ("10.0.0.0", None), ("10.0.0.10", None), ("9.255.255.255", None), ("11.0.0.0", None),
])
def test_bounds_are_inclusive(address, result):
    got = isInBtJson(key(address), [RULE])
    assert got == result
    assert type(got) is type(result)          # exactly the integer 1 or None


def test_reversed_bounds_hold_nothing():
    rule = [[10, 0, 0, 9], [10, 0, 0, 1]]
    for i in range(0, 12):
        assert isInBtJson(key("10.0.0.%d" % i), [rule]) is None


def test_rules_come_from_a_rule_file(rule_file):
    rules = dazevJson(rule_file(json.dumps([[[1, 1, 1, 1], [1, 1, 1, 3]], RULE])))
    assert isInBtJson(key("10.0.0.7"), rules) == 1
    assert isInBtJson(ip2=key("1.1.1.2"), L=rules) == 1
    assert isInBtJson(key("1.1.1.4"), L=rules) is None


def test_list_order_not_numeric_value():
    assert isInBtJson([10, 0, 0], [RULE]) is None          # a shorter list orders first
    assert isInBtJson([10, 0, 0, 1, 7], [RULE]) == 1
    assert isInBtJson([10, 0, 0, 300], [RULE]) is None


class Rule:
    """A rule that records which items are read."""

    def __init__(self, *items):
        self.items = items
        self.read = []

    def __getitem__(self, i):
        self.read.append(i)
        return self.items[i]


def test_item_1_is_read_only_when_item_0_holds():
    below = Rule([10, 0, 0, 5], [10, 0, 0, 9])
    assert isInBtJson(key("10.0.0.1"), [below]) is None
    assert below.read == [0]
    inside = Rule([10, 0, 0, 5], [10, 0, 0, 9])
    assert isInBtJson(key("10.0.0.6"), [inside]) == 1
    assert inside.read == [0, 1]
    one_item = [[[10, 0, 0, 5]]]
    assert isInBtJson(key("10.0.0.1"), one_item) is None
    with pytest.raises(IndexError):
        isInBtJson(key("10.0.0.5"), one_item)


def test_the_scan_stops_at_the_first_rule_that_holds():
    later = Rule([0], [9])
    rules = iter([[[1, 0, 0, 0], [1, 0, 0, 9]], RULE, "malformed", later])
    assert isInBtJson(key("10.0.0.2"), rules) == 1
    assert next(rules) == "malformed" and later.read == []
    with pytest.raises(TypeError):
        isInBtJson(key("10.0.0.20"), [RULE, 5])


def test_rules_with_more_items_behave_as_their_first_two():
    rule = [[10, 0, 0, 1], [10, 0, 0, 9], [255, 255, 255, 255], "anything"]
    assert isInBtJson(key("10.0.0.9"), [rule]) == 1
    assert isInBtJson(key("10.0.0.10"), [rule]) is None


@pytest.mark.parametrize("rules, error", [
    (5, TypeError),
    (None, TypeError),
    ({"a": 1}, TypeError),                  # an object: its keys are the rules
    ([[["10", "0", "0", "1"], ["10", "0", "0", "9"]]], TypeError),
    ([[10, 20]], TypeError),
    ([[]], IndexError),
])
def test_malformed_rules_raise(rules, error):
    with pytest.raises(error):
        isInBtJson(key("10.0.0.5"), rules)


def test_empty_rule_lists_hold_nothing():
    assert isInBtJson(key("10.0.0.5"), {}) is None
    assert isInBtJson(key("10.0.0.5"), []) is None
