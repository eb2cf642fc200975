"""List-file readers: readTxt, readIpTxt and readIpListTxt."""
import locale
import os
import re
import subprocess
import sys
import textwrap

import pytest
from IPy import IP

import accesslog
import fuzz_checks
from accesslog import cIP, readIpListTxt, readIpTxt, readTxt
from conftest import members

# Lines of a printed traceback that name the exception.
ERROR_LINE = re.compile(r"^(\w+(?:Error|Exception)): ", re.M)


# --- the format, as readTxt reads it

@pytest.mark.parametrize("content, entries", [
    (b"10.0.0.1 # office\n", ["10.0.0.1"]),
    (b"10.0.0.1#a#b\n", ["10.0.0.1"]),
    (b"# only a comment\n  \n\t\n", []),
    (b"10.0.0.1<!-- note\nend -->10.0.0.2\n", ["10.0.0.1 10.0.0.2"]),
    (b"#<!--\n10.0.0.1\n-->\n", []),                      # HTML comments go first
    (b"<!-- a -->10.0.0.1<!-- b -->\n", ["10.0.0.1"]),    # shortest comments
    (b"<!--a-->x<!--b-->\n", ["x"]),
    (b"<!-- never closed\n10.0.0.1\n", ["<!-- never closed", "10.0.0.1"]),
    (b"a<!--\n-->b\n", ["a b"]),
    (b"<!-- x -->\n<!--\n\n-->\n", []),
    (b"a\r\nb\r\n", ["a", "b"]),
    (b"a\rb\r", ["a", "b"]),
    (b"a\nb", ["a", "b"]),
    (b"\t 10.0.0.1 \x0c\x0b\n", ["10.0.0.1"]),
    (b"\x1c10.0.0.1\x1f\n", ["10.0.0.1"]),                # str.strip's white space
    (b"1.2.3.4\n1.2.3.4\n", ["1.2.3.4", "1.2.3.4"]),     # duplicates stay
    (b"(10.0.0.1|10.0.0.2) # group\n", ["(10.0.0.1|10.0.0.2)"]),
    (b"", []),
])
def test_read_txt_entries(list_file, content, entries):
    assert readTxt(list_file(content)) == entries


def test_read_txt_crlf_gives_the_same_entries_as_lf(list_file):
    text = "# white list\n10.0.0.1\n(1.2.3.4|5.6.7.8)\n<!-- off\n9.9.9.9\n-->\n10.0.0.0/8 # net\n"
    lf = readTxt(list_file(text))
    assert lf == ["10.0.0.1", "(1.2.3.4|5.6.7.8)", "10.0.0.0/8"]
    assert readTxt(list_file(text.replace("\n", "\r\n"))) == lf


def test_read_txt_of_a_missing_path_or_directory_is_a_new_empty_list(tmp_path):
    a = readTxt(str(tmp_path / "missing.txt"))
    b = readTxt(str(tmp_path / "missing.txt"))
    assert a == [] and b == [] and a is not b
    assert readTxt(str(tmp_path)) == []
    os.symlink(str(tmp_path / "gone"), str(tmp_path / "dangling"))
    assert readTxt(str(tmp_path / "dangling")) == []


@pytest.mark.skipif(locale.getpreferredencoding(False).lower().replace("-", "") != "utf8",
                    reason="needs UTF-8 as the default text encoding")
def test_read_errors_propagate_from_every_reader(list_file):
    path = list_file(b"1.2.3.4\n\xff\xfe\n")
    d = {"old": 1}
    for call in (lambda: readTxt(path), lambda: readIpTxt(path, d), lambda: readIpListTxt(path)):
        with pytest.raises(UnicodeDecodeError):
            call()
    assert d == {"old": 1}


def test_read_txt_is_positional_only(list_file):
    with pytest.raises(TypeError):
        readTxt(path=list_file("1.2.3.4\n"))
    assert readTxt.__name__ == "readTxt"


# The comment removal is the host's re.sub("<!--[\s\S]*?-->", " ", text), done in one pass;
# each input goes through the three readers and is compared with their plain-Python statement
# (tests/fuzz_checks.py): entries, dictionary, address set, and the tracebacks printed in order.
TRICKY_LIST_FILES = [
    b"<!--" * 60,                                           # openers only, no closer anywhere
    b"<!--\n" * 40 + b"1.2.3.4\n",
    b"<!--<!-- nested -->1.2.3.4-->5.6.7.8\n",              # the first "-->" closes
    b"-->1.2.3.4-->\n<!--\n",                               # closers without an opener
    b"<!-->1.2.3.4-->5.6.7.8\n",                             # "<!-->" does not close itself
    b"<!--->1.2.3.4\n-->9.9.9.9\n",
    b"<!---->1.2.3.4<!--->-->5.6.7.8\n",
    b"a<!--b-->c<!--d\n-->e<!--f\n1.2.3.4\n",                # the last opener stays unclosed
    b"1.2.3.4<!--#-->5.6.7.8 # x\n#<!--\n9.9.9.9\n-->\n",   # "#" inside and around comments
    b"(1.2.3.4|10.0.0.0/30)<!-- a -->|2001:db8::/126\n",
    b"10.0.0.1-10.0.0.3 <!--\n-->|10.0.0.9\n(10.0.0.7 - 10.0.0.5)\n",
    b"1.2.3.*|10.|1.2.*.*|*.*.*.*|1.2.3.4.\n",
    b"2001:db8::1|2001:db8::/120|2001:db8::1-2001:db8::2|::/200\n",
    b"((1.2.3.4|5.6.7.8)\n(\n()\n|\n||\n",
    b"1.2.3.4\r\n<!--\r\n-->5.6.7.8\r<!--\r-->\r\n",
    "\u00e9<!--\u20ac-->1.2.3.4|\U0001d7d9.2.3.4<!--\U0001f600\n-->\u0661.0.0.1\n".encode(),
    b"1." * 40 + b"1\n" + b"1." * 40 + b"1-2\n" + b"-1." * 30 + b"300\n",   # many parts
    b"x<!--" + b"-" * 50 + b"\n" + b"-" * 50 + b">y\n",
]


@pytest.mark.parametrize("content", TRICKY_LIST_FILES, ids=range(len(TRICKY_LIST_FILES)))
def test_readers_agree_with_their_plain_statement(content, tmp_path):
    fuzz_checks.run_list_file(content, str(tmp_path))


class RecordingRe:
    """Stands in for the module's re (or its sub) and records the comment removals."""
    real_sub = staticmethod(re.sub)

    def __init__(self):
        self.calls = []

    def sub(self, pattern, repl, text, *args, **kw):
        if pattern != r"<!--[\s\S]*?-->":
            return self.real_sub(pattern, repl, text, *args, **kw)
        self.calls.append((pattern, repl))
        return self.real_sub(pattern, repl, text).upper()


@pytest.mark.parametrize("where", ["module attribute", "function of re"])
def test_comments_go_through_re_sub_when_it_is_replaced(list_file, monkeypatch, where):
    fake = RecordingRe()
    if where == "module attribute":
        monkeypatch.setattr(accesslog, "re", fake)
    else:
        monkeypatch.setattr(re, "sub", fake.sub)
    assert readTxt(list_file("a<!--x-->b\n")) == ["A B"]
    assert fake.calls == [(r"<!--[\s\S]*?-->", " ")]


# --- elements of an entry

class Recorder:
    """Stands in for a cIP and records how add is called."""

    def __init__(self):
        self.calls = []

    def add(self, *args, **kw):
        self.calls.append((args, kw))


@pytest.mark.parametrize("entry, elements", [
    ("(10.0.0.1|10.0.0.2)", ["10.0.0.1", "10.0.0.2"]),
    ("10.0.0.1|10.0.0.2", ["10.0.0.1", "10.0.0.2"]),
    ("(10.0.0.1)", ["10.0.0.1"]),
    ("(10.0.0.1", ["10.0.0."]),                 # the last character goes, whatever it is
    ("10.0.0.1||10.0.0.2", ["10.0.0.1", "", "10.0.0.2"]),
    ("(|10.0.0.1)", ["", "10.0.0.1"]),
    ("(", [""]),
    ("()", [""]),
    ("10.0.0.1)", ["10.0.0.1)"]),
    ("a | b", ["a ", " b"]),
])
def test_elements_of_an_entry(list_file, entry, elements):
    rec = Recorder()
    assert readIpListTxt(list_file(entry + "\n"), rec) is rec
    assert rec.calls == [((e,), {"istry": 1}) for e in elements]


# --- readIpTxt

def test_read_ip_txt_expands_ranges_and_networks(list_file):
    path = list_file("10.0.0.1 - 10.0.0.3\n192.168.1.0/30 # net\n(1.2.3.4|2001:db8::/126)\n10.0.0.2\n")
    d = readIpTxt(path)
    expected = ["10.0.0.1", "10.0.0.2", "10.0.0.3", "192.168.1.0", "192.168.1.1", "192.168.1.2",
                "192.168.1.3", "1.2.3.4"] + [str(x) for x in IP("2001:db8::/126")]
    assert list(d) == expected
    assert set(d.values()) == {1}
    assert "2001:db8::3" in d


@pytest.mark.parametrize("content", [
    "10.0.0.3-10.0.0.1\n",          # reversed range: nothing
    "10.0.0.1-10.0.0.3-x\n",        # ip_int fails on '10.0.0.3-x'
    "bad\n",
    "1.2.3.4/33\n",
    "||\n",                         # empty elements go to IP, which refuses them
    "-\n",
    "10.0.0.1-\n",
])
def test_read_ip_txt_skips_bad_elements_silently(list_file, capsys, content):
    d = readIpTxt(list_file(content))
    assert d == {} and type(d) is dict
    assert capsys.readouterr() == ("", "")


def test_read_ip_txt_reads_the_other_elements_of_a_line(list_file, capsys):
    d = readIpTxt(list_file("bad|1.2.3.4|10.0.0.9-10.0.0.1|(oops|5.6.7.8-5.6.7.9\n300.1.1.1\n9.9.9.9\n"))
    assert list(d) == ["1.2.3.4", "5.6.7.8", "5.6.7.9", "9.9.9.9"]
    assert capsys.readouterr().out == ""


def test_read_ip_txt_with_d(list_file, tmp_path):
    d = {"old": "kept"}
    out = readIpTxt(list_file("1.2.3.4\n"), d)
    assert out is d and d == {"old": "kept", "1.2.3.4": 1}
    for path in (str(tmp_path / "missing"), list_file("# nothing\n<!-- x -->\n")):
        d = {"old": "kept"}
        out = readIpTxt(path, d=d)
        assert out == {} and out is not d and d == {"old": "kept"}
    d = {"1.2.3.4": "old"}
    assert readIpTxt(list_file("1.2.3.4\n"), d) == {"1.2.3.4": 1}


def test_read_ip_txt_keeps_keys_added_before_an_element_failed(list_file):
    class Limited(dict):
        def __setitem__(self, k, v):
            if len(self) >= 2:
                raise RuntimeError("full")
            super().__setitem__(k, v)

    d = Limited()
    assert readIpTxt(list_file("10.0.0.1-10.0.0.5\n1.2.3.4\n"), d) is d
    assert dict(d) == {"10.0.0.1": 1, "10.0.0.2": 1}


def test_read_ip_txt_uses_the_module_attributes(list_file, monkeypatch):
    monkeypatch.setattr(accesslog, "readTxt", lambda path: ["7.7.7.7", "(1.1.1.1-1.1.1.2)"])
    monkeypatch.setattr(accesslog, "int_ip", lambda i: "n%d" % i)
    assert readIpTxt("/no/such/file") == {"7.7.7.7": 1, "n16843009": 1, "n16843010": 1}


# --- the expansion bound of readIpTxt

BOUND = 2 ** 20


def test_a_range_of_exactly_the_bound_is_taken(list_file):
    first = accesslog.ip_int("10.0.0.0")
    last = first + BOUND - 1
    d = readIpTxt(list_file("10.0.0.0-%s\n" % accesslog.int_ip(last)))
    assert len(d) == BOUND
    assert accesslog.int_ip(last) in d and "10.16.0.0" not in d


@pytest.mark.parametrize("element", [
    "10.0.0.0-10.16.0.0",                 # bound + 1 addresses
    "10.16.0.0-10.0.0.0",                 # reversed: nothing anyway
    "0.0.0.0-255.255.255.255",
    "1.0.0.0 - 255.255.255.255",
    "10.0.0.0/11",                        # 2**21 addresses
    "0.0.0.0/0",
    "2001:db8::/64",
    "::/0",
])
def test_elements_over_the_bound_are_refused_silently(list_file, capsys, element):
    d = readIpTxt(list_file("%s|1.2.3.4\n5.6.7.8\n" % element))
    assert d == {"1.2.3.4": 1, "5.6.7.8": 1}
    assert capsys.readouterr().out == ""


def test_a_network_of_exactly_the_bound_is_taken(list_file):
    d = readIpTxt(list_file("10.0.0.0/12\n"))
    assert len(d) == BOUND
    assert "10.0.0.0" in d and "10.15.255.255" in d and "10.16.0.0" not in d


def test_the_bound_uses_the_length_of_ip_before_iterating(list_file, monkeypatch):
    iterated = []

    class Counted:
        def __init__(self, text):
            self.net = IP(text)

        def len(self):
            return self.net.len()

        def __iter__(self):
            iterated.append(True)
            return iter(self.net)

    monkeypatch.setattr(accesslog, "IP", Counted)
    assert readIpTxt(list_file("10.0.0.0/8\n1.2.3.0/31\n")) == {"1.2.3.0": 1, "1.2.3.1": 1}
    assert iterated == [True]


# --- readIpListTxt

def test_read_ip_list_txt_builds_an_address_set(list_file, capsys):
    path = list_file(
        "# black list\n1.2.3.4\n10.0.0.5-10.0.0.1\n192.168.0.0/16\n(7.7.7.*|172.16.)\n2001:db8::1\n"
        "2001:db8::/64\n<!--\n8.8.8.8\n-->\n")
    s = readIpListTxt(path)
    assert type(s) is cIP
    assert capsys.readouterr().out == ""
    assert members(s) == (
        {16909060: 1, },
        [(167772161, 167772165), (3232235520, 3232301055), (117901056, 117901311),
         (2886729728, 2886795263)],
        {"2001:db8::1": 1},
        [("2001:db8::", "2001:db8::ffff:ffff:ffff:ffff")])
    for key, member in [("1.2.3.4", True), ("10.0.0.3", True), ("192.168.9.9", True),
                        ("7.7.7.7", True), ("172.16.3.3", True), ("8.8.8.8", False),
                        ("2001:db8::1", True), ("2001:db8::abc", True), ("2001:db9::", False)]:
        assert (key in s) is member, key


def test_read_ip_list_txt_prints_one_traceback_per_refused_element(list_file, capsys):
    path = list_file("bad|1.2.3.4|*.*.*.*\n300.1.1.1/8\n1.*.3.4\n10.0.0.1||10.0.0.2\n5.6.7.8\n")
    s = readIpListTxt(path)
    out = capsys.readouterr().out
    assert ERROR_LINE.findall(out) == ["ValueError", "IndexError", "ValueError", "ValueError",
                                       "ValueError"]
    assert "invalid literal for int() with base 10: 'bad'" in out
    assert "IndexError: list index out of range" in out
    assert "single byte must be 0 <= byte < 256" in out
    assert "Traceback (most recent call last):" in out      # IP's own frames
    assert out.endswith("\n\n")                               # format_exc() text, then print's line feed
    assert set(members(s)[0]) == {accesslog.ip_int(a) for a in
                                  ("1.2.3.4", "10.0.0.1", "10.0.0.2", "5.6.7.8")}


def test_read_ip_list_txt_missing_or_empty_file(list_file, tmp_path, capsys):
    for path in (str(tmp_path / "missing.txt"), list_file("# x\n"), str(tmp_path)):
        s = readIpListTxt(path)
        assert type(s) is cIP and members(s) == ({}, [], {}, [])
        given = cIP()
        given.add("1.2.3.4")
        assert readIpListTxt(path, given) is given
        assert members(given) == ({16909060: 1}, [], {}, [])
    assert capsys.readouterr().out == ""


def test_read_ip_list_txt_adds_to_a_given_set(list_file):
    given = cIP()
    given["9.9.9.9"] = "v"
    assert readIpListTxt(list_file("1.2.3.4\n"), d=given) is given
    assert members(given)[0] == {accesslog.ip_int("9.9.9.9"): "v", 16909060: 1}


def test_read_ip_list_txt_creates_the_set_through_the_module_attribute(list_file, monkeypatch):
    class Mine(cIP):
        pass

    monkeypatch.setattr(accesslog, "cIP", Mine)
    s = readIpListTxt(list_file("1.2.3.4\n"))
    assert type(s) is Mine and "1.2.3.4" in s


def test_read_ip_list_txt_catches_every_kind_of_error(list_file, capsys):
    class Picky(Recorder):
        def add(self, ip, istry=0):
            super().add(ip, istry=istry)
            if ip == "b":
                raise KeyError("no b")

    rec = Picky()
    readIpListTxt(list_file("a|b|c\n"), rec)
    assert [c[0][0] for c in rec.calls] == ["a", "b", "c"]
    out = capsys.readouterr().out
    assert out.startswith("Traceback (most recent call last):\n")
    assert out.endswith("KeyError: 'no b'\n\n")


# --- without IPy

HIDE_IPY = textwrap.dedent("""
    import json, sys

    class HideIPy:
        def find_spec(self, name, path=None, target=None):
            if name == "IPy" or name.startswith("IPy."):
                raise ModuleNotFoundError("No module named 'IPy'", name=name)
            return None

    sys.meta_path.insert(0, HideIPy())
    import accesslog
    print("IMPORTED")
    out = {"has_IP": hasattr(accesslog, "IP")}
    s = accesslog.cIP()
    errors = []
    for entry in ["10.0.0.0/8", "2001:db8::/64", "1.2.3.*"]:
        try:
            s.add(entry, istry=1)
        except NameError as e:
            errors.append(str(e))
    s.add("1.2.3.4")
    s.add("10.0.0.1-10.0.0.3")
    s.add("2001:db8::1")
    out["add_errors"] = errors
    out["members_after_add"] = [repr(v) for v in vars(s).values()]
    out["read_ip_txt"] = accesslog.readIpTxt(sys.argv[1])
    print("LIST-START")
    listed = accesslog.readIpListTxt(sys.argv[1])
    print("LIST-END")
    out["list"] = [repr(v) for v in vars(listed).values()]
    print("RESULT " + json.dumps(out))
""")


def test_without_ipy_network_branches_fail_and_readers_go_on(tmp_path):
    # The import installs IPy with the running interpreter: here one that only
    # says what it was asked, so that nothing is installed.
    fake_python = tmp_path / "python"
    fake_python.write_text("#!/bin/sh\necho \"fake interpreter was asked: $*\"\n")
    fake_python.chmod(0o755)
    lst = tmp_path / "list.txt"
    lst.write_text("10.0.0.0/30\n1.2.3.4|2001:db8::/126\n10.0.0.1-10.0.0.3\n2001:db8::9\n7.7.7.*\n")
    script = tmp_path / "hide.py"
    script.write_text("import sys\nsys.executable = %r\n" % str(fake_python) + HIDE_IPY)
    proc = subprocess.run([sys.executable, str(script), str(lst)], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    head, _, rest = out.partition("IMPORTED\n")
    assert "fake interpreter was asked: -m pip install IPy" in head
    listing = rest.split("LIST-START\n", 1)[1].split("LIST-END\n", 1)[0]
    assert ERROR_LINE.findall(listing) == ["NameError"] * 3
    assert listing.count("NameError: name 'IP' is not defined") == 3
    import json
    result = json.loads(out.split("RESULT ", 1)[1])
    assert result["has_IP"] is False
    assert result["add_errors"] == ["name 'IP' is not defined"] * 3
    assert result["members_after_add"] == [repr({16909060: 1}), repr([(167772161, 167772163)]),
                                           repr({"2001:db8::1": 1}), "[]"]
    # readIpTxt: only the range is read; every other element needs IP
    assert result["read_ip_txt"] == {"10.0.0.1": 1, "10.0.0.2": 1, "10.0.0.3": 1}
    assert result["list"] == [repr({16909060: 1}), repr([(167772161, 167772163)]),
                              repr({"2001:db8::9": 1}), "[]"]


def test_the_bound_holds_for_any_integer_values(list_file, monkeypatch):
    class Value(int):
        pass

    original = accesslog.ip_int
    monkeypatch.setattr(accesslog, "ip_int", lambda x: Value(original(x)))
    path = list_file("10.0.0.0-10.16.0.0|1.2.3.4-1.2.3.5\n9.0.0.0-9.0.0.0\n")
    assert readIpTxt(path) == {"1.2.3.4": 1, "1.2.3.5": 1, "9.0.0.0": 1}
