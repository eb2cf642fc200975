"""Dotted-quad conversions: ip_int (text to integer) and int_ip (integer to text)."""
import random

import pytest

import accesslog
import reference_scan


@pytest.mark.parametrize("text, value", [
    ("1.2.3.4", 16909060),
    ("0.0.0.0", 0),
    ("255.255.255.255", 4294967295),
    ("10.0.0.1", 167772161),
    ("192.168.1.1", 3232235777),
    ("001.002.003.004", 16909060),
    (" 1.2.3.4 ", 16909060),
    ("7", 7),
    ("1.2", 258),
    ("1.2.3.4.5", 4328719365),
    ("1.2.3.256", 16909312),
    ("1.2.3.-1", 16909055),
    ("+1.2.3.4", 16909060),
    ("1.2.3.4\n", 16909060),
    ("0001.2.3.4", 16909060),
    ("99999.0.0.0", 99999 * 256 ** 3),
    ("1.0.0.0.0.0.0.0.0.0", 256 ** 9),
    ("1_0.0.0.1", 10 * 256 ** 3 + 1),             # the host's int() accepts "_" between digits
    ("\u0661.\u0662.\u0663.\u0664", 16909060),    # and any Unicode decimal digit
])
def test_ip_int_values(text, value):
    assert accesslog.ip_int(text) == value
    assert type(accesslog.ip_int(text)) is int


@pytest.mark.parametrize("text, part", [
    ("", ""),
    ("1.2.3.", ""),
    ("1..2", ""),
    (".1.2.3", ""),
    ("1.2.3.*", "*"),
    ("a.b.c.d", "d"),          # the rightmost bad part is the one named
    ("x.2.3.4", "x"),
    ("0x10.0.0.1", "0x10"),
    ("1.2.3.4-", "4-"),
    (".".join(["1"] * 30 + ["x"] + ["2"] * 30 + ["y"] + ["3"] * 30), "y"),   # many parts, as few
])
def test_ip_int_value_errors_name_the_rightmost_bad_part(text, part):
    with pytest.raises(ValueError) as err:
        accesslog.ip_int(text)
    assert str(err.value) == "invalid literal for int() with base 10: %r" % part


@pytest.mark.parametrize("arg, error", [(16909060, AttributeError), (None, AttributeError),
                                        (b"1.2.3.4", TypeError)])
def test_ip_int_of_a_non_text_fails_as_the_host_does(arg, error):
    with pytest.raises(error):
        accesslog.ip_int(arg)


def test_ip_int_matches_the_formula_on_generated_texts():
    rnd = random.Random(4)
    pieces = ["0", "1", "9", "10", "255", "256", "007", "1000", "-1", "+3", " 5", "5 ", "", "x", "*",
              "4294967296", "00000000001", "1_2", "\u0665", "-" + "9" * 40]
    for i in range(3000):
        # One text in ten has many parts (more than 16 are summed another way).
        parts = rnd.randint(17, 300) if i % 10 == 0 else rnd.randint(1, 6)
        good = pieces[:10] + pieces[-1:] if i % 20 == 0 else pieces     # most of those valid
        text = ".".join(rnd.choice(good) for _ in range(parts))
        try:
            expected = ("ok", reference_scan.ip_int(text))
        except ValueError as e:
            expected = ("ValueError", str(e))
        try:
            got = ("ok", accesslog.ip_int(text))
        except ValueError as e:
            got = ("ValueError", str(e))
        assert got == expected, text


@pytest.mark.parametrize("value, text", [
    (16909060, "1.2.3.4"),
    (0, "0.0.0.0"),
    (4294967295, "255.255.255.255"),
    (3232235777, "192.168.1.1"),
    (4294967296, "0.0.0.0"),
    (-1, "255.255.255.255"),
    (-256, "255.255.255.0"),
    (2 ** 100 + 16909060, "1.2.3.4"),
    (-(2 ** 100) + 5, "0.0.0.5"),
    (True, "0.0.0.1"),
])
def test_int_ip_values(value, text):
    assert accesslog.int_ip(value) == text


def test_int_ip_matches_the_formula_for_integers_and_other_numbers():
    rnd = random.Random(5)
    values = [rnd.randint(-2 ** 70, 2 ** 70) for _ in range(2000)]
    values += [rnd.getrandbits(32) for _ in range(2000)]
    values += [3.5, -0.5, 16909060.0, 2.0 ** 40]
    for v in values:
        assert accesslog.int_ip(v) == reference_scan.int_ip(v), v


@pytest.mark.parametrize("arg", ["1.2.3.4", None, [1]])
def test_int_ip_of_a_non_number_is_a_type_error(arg):
    with pytest.raises(TypeError):
        accesslog.int_ip(arg)


def test_round_trips():
    rnd = random.Random(6)
    values = [0, 1, 255, 256, 65535, 16777215, 16777216, 4294967294, 4294967295]
    values += [rnd.getrandbits(32) for _ in range(20000)]
    for v in values:
        text = accesslog.int_ip(v)
        assert accesslog.ip_int(text) == v
        assert accesslog.int_ip(accesslog.ip_int(text)) == text


@pytest.mark.parametrize("fn", [accesslog.ip_int, accesslog.int_ip])
def test_conversions_are_positional_only_lambdas(fn):
    assert fn.__name__ == "<lambda>"
    assert fn.__module__ == "accesslog"
    with pytest.raises(TypeError):
        fn(x=1)
    with pytest.raises(TypeError):
        fn()
    with pytest.raises(TypeError):
        fn(1, 2)


def test_subsystem_names_come_into_existence_in_order():
    names = ["readTxt", "int_ip", "ip_int", "readIpTxt", "readIpListTxt", "cIP", "dazevJson",
             "isInBtJson"]
    order = [n for n in vars(accesslog) if n in names]
    assert order == names
    assert list(vars(accesslog)).index("AccessLog") < list(vars(accesslog)).index("readTxt")
    for n in names:
        if n != "cIP":
            assert getattr(accesslog, n).__module__ == "accesslog"
