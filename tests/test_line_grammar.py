"""The line pattern and its native matcher.

Every case is checked against the host's own `re` search with the object's
compiled pattern: the native search (`_search`, and its general matcher alone)
must give the same groups, the same spans and the same absent optional groups,
and the strict-shape fast path (`_match_strict`) must either decline a line or
give exactly that result too.
"""
import random
import re

import pytest

import accesslog
from conftest import DATA, line

P = accesslog.AccessLog("unused", files=["x"]).p
NAMES = list(P.groupindex)

EXAMPLE = ('192.168.1.5 - - [07/Dec/2026:03:51:45 +0000] "GET /index.php?a=1 HTTP/1.1" '
           '200 612 "-" "Mozilla/5.0 (X11)"')


def expected(text):
    m = P.search(text)
    return m and m.groupdict()


def check(text):
    """Compares both native paths with the host's search; returns the match dict."""
    m = P.search(text)
    want = m and m.groupdict()
    assert accesslog._search(text) == want, text
    if m:
        spans = {k: (m.span(k) if m.start(k) >= 0 else None) for k in NAMES}
        assert accesslog._search(text, True) == spans, text
        # the general matcher alone, without the strict shortcut of one-byte text
        assert accesslog._search(text, True, True) == spans, text
    else:
        assert accesslog._search(text, False, True) is None, text
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return want  # the strict path takes UTF-8; lone surrogates never reach it
    strict = accesslog._match_strict(text)
    if strict is not None:
        assert strict == want, text
        # byte offsets of the same spans
        byte = lambda i: len(text[:i].encode("utf-8"))
        assert accesslog._match_strict(text, True) == {
            k: (byte(m.start(k)), byte(m.end(k))) if m.start(k) >= 0 else None for k in NAMES}, text
    return want


def test_pattern_is_the_default_one():
    assert P.flags & re.VERBOSE
    assert NAMES == ["ip", "date", "month", "year", "day_time", "method", "request", "status",
                     "body_bytes", "refer", "agent"]


# ---------------------------------------------------------------------------
# The documented cases of the grammar.

def _with(**fields):
    d = dict(ip="192.168.1.5", date="07", month="Dec", year="2026", day_time="03:51:45",
             method="GET", request="/index.php?a=1", status="200", body_bytes="612", refer="-",
             agent="Mozilla/5.0 (X11)")
    d.update(fields)
    return d


GRAMMAR_CASES = [
    ("example", EXAMPLE, _with()),
    ("hyphen request", EXAMPLE.replace("GET /index.php?a=1 HTTP/1.1", "-"),
     _with(method="-", request=None)),
    ("empty request", EXAMPLE.replace("GET /index.php?a=1 HTTP/1.1", ""),
     _with(method=None, request=None)),
    ("two spaces", EXAMPLE.replace("GET /", "GET  /"), _with(request=None)),
    ("request starting with a blank", EXAMPLE.replace('"GET /', '" /'),
     _with(method=None, request="/index.php?a=1")),
    ("method only", EXAMPLE.replace("GET /index.php?a=1 HTTP/1.1", "GET"),
     _with(request=None)),
    ("user field", '1.2.3.4 - alice [07/Dec/2026:03:51:45 +0000] "GET / HTTP/1.1" 200 5 "-" "-"', None),
    ("empty referrer", EXAMPLE.replace('"-"', '""'), None),
    ("empty agent", EXAMPLE.replace('"Mozilla/5.0 (X11)"', '""'), None),
    ("extra quoted field", EXAMPLE.replace('"Mozilla/5.0 (X11)"', '"curl" "extra"'),
     _with(agent='curl" "extra')),
    ("IPv6 address", EXAMPLE.replace("192.168.1.5", "2001:db8::1"), _with(ip="2001:db8::1")),
    ("mapped IPv4", EXAMPLE.replace("192.168.1.5", "::ffff:192.0.2.7"), _with(ip="::ffff:192.0.2.7")),
    ("IPv6 after a prefix", "prefix " + EXAMPLE.replace("192.168.1.5", "::1"), _with(ip="::1")),
    ("IPv6 in brackets", EXAMPLE.replace("192.168.1.5", "[2001:db8::1]"), _with(ip="")),
    ("IPv6 glued to a word", EXAMPLE.replace("192.168.1.5", "x2001:db8::1"), _with(ip="1")),
    ("hex-only host name", EXAMPLE.replace("192.168.1.5", "cafe.example"), _with(ip="")),
    ("dead:beef and text", EXAMPLE.replace("192.168.1.5", "dead:beefxyz"), _with(ip="")),
    ("only a colon", EXAMPLE.replace("192.168.1.5", ":"), _with(ip=":")),
    ("address ending in a letter", EXAMPLE.replace("192.168.1.5", "192.168.1.x"), _with(ip="")),
    ("prefix", "prefix " + EXAMPLE.replace("192.168.1.5", "1.2.3.4"), _with(ip="1.2.3.4")),
    ("trailing text", EXAMPLE + " tail", _with()),
    ("trailing newline", EXAMPLE + "\n", _with()),
    ("zone with inner bracket", EXAMPLE.replace("+0000]", "+00]00]"), _with()),
    ("Arabic-Indic digits", EXAMPLE.replace("[07/", "[\u0660\u0667/").replace(" 200 ", " \u0662\u0660\u0660 "),
     _with(date="\u0660\u0667", status="\u0662\u0660\u0660")),
    ("unit separator as blank", EXAMPLE.replace(" - - ", "\x1f-\x1c-\u3000"), _with()),
    ("tab before referrer", EXAMPLE.replace(' "-"', '\t"-"'), _with()),
]


@pytest.mark.parametrize("text, want", [c[1:] for c in GRAMMAR_CASES], ids=[c[0] for c in GRAMMAR_CASES])
def test_documented_cases(text, want):
    assert expected(text) == want
    assert check(text) == want


# ---------------------------------------------------------------------------
# The strict path: which lines it takes, and that it declines the others.

STRICT_LINES = [
    EXAMPLE,
    line(request="GET"),                        # method runs to the closing quote
    line(request=""),
    line(request="-"),
    line(request=" /x"),                        # request field starting with a blank
    line(request="GET  /x"),                    # two blanks
    line(request="GET "),
    line(request="GET /a b c d"),
    line(request="GET /x\\x22 200 1 \\x22-"),  # escaped quotes as nginx writes them
    line(when="07/Dec/2026:03:51:45 +00]00"),
    line(when="07/Dec/2026:03:51:45.123 +0000"),  # an odd time is still the natural field
    line(agent="Mozilla/5.0 (Linux; \u4e2d\u6587) \U0001F600"),
    line(agent="a\rb\x1c\x85\u2028c"),
    line(agent=" "),
    line(refer="http://example.com/?a=1&b=%22"),
    line() + " tail without quotes",
    line() + "\r",
    line(ip="0"),
    line(ip="..."),
    '1 - - [1/a/1:x +]] "" 1 1 "-" "a"',  # the shortest of the shape
    # a first word that ends in digits and dots, or not: the address is that run
    line(ip="2001:db8::1"),
    line(ip="::ffff:10.0.0.1"),
    line(ip="fe80::a"),
    line(ip="host.example.com"),
    line(ip="x-1.2.3.4"),
    line(ip='"1.2.3.4"'),
    line(ip=""),
]


@pytest.mark.parametrize("text", STRICT_LINES)
def test_strict_path_takes_the_combined_shape(text):
    want = check(text)
    assert want is not None
    assert accesslog._match_strict(text) == want


NOT_STRICT = [
    "prefix " + EXAMPLE,
    "\u00e9" + EXAMPLE,
    "\x1c" + EXAMPLE,
    EXAMPLE.replace(" - - ", "  - - "),
    EXAMPLE.replace(" - - ", "\t- - "),
    EXAMPLE.replace("GET /", "GET\t/"),
    EXAMPLE.replace("GET /", "GET /\u00e9"),
    EXAMPLE.replace("[07/", "[\u0660\u0667/"),
    EXAMPLE.replace("/Dec/", "/D\u00e9c/"),
    EXAMPLE.replace("+0000]", "]"),
    EXAMPLE.replace("+0000]", "+0000"),
    EXAMPLE.replace('"-"', '""'),
    EXAMPLE.replace('"-"', '"a b"'),
    EXAMPLE.replace('"Mozilla/5.0 (X11)"', '""'),
    EXAMPLE.replace('"Mozilla/5.0 (X11)"', '"a\nb"'),
    EXAMPLE.replace('"Mozilla/5.0 (X11)"', '"curl" "extra"'),
    EXAMPLE + ' "',
    EXAMPLE.replace(" 612 ", " - "),
]


@pytest.mark.parametrize("text", NOT_STRICT)
def test_strict_path_declines_other_lines(text):
    check(text)
    assert accesslog._match_strict(text) is None


def test_private_helpers_reject_non_text():
    with pytest.raises(TypeError):
        accesslog._search(b"1.2.3.4")
    with pytest.raises(TypeError):
        accesslog._match_strict(None)
    with pytest.raises(TypeError):
        accesslog._count_matches([EXAMPLE, b"x"])
    assert accesslog._count_matches([EXAMPLE, "x", EXAMPLE]) == 2
    assert accesslog._count_matches([EXAMPLE, "x"], True) == 1
    assert accesslog._count_matches([EXAMPLE, "x", "\u3000" + EXAMPLE], False, True) == 2


# ---------------------------------------------------------------------------
# Differential runs on generated and mutated lines.

SPACES = [" ", "\t", "\n", "\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x1f", "\x85", "\xa0",
          "\u1680", "\u2000", "\u2028", "\u2029", "\u202f", "\u3000"]
NOT_SPACES = ["\u200b", "\x00", "\x7f", "\ufeff"]
DIGITS = ["\u0660", "\u0669", "\u06f5", "\u0966", "\u09e7", "\uff10", "\U0001d7ce", "\U000104a0"]
NOT_DECIMAL = ["\xb2", "\xbd", "\u2460", "\u00b9"]  # \w but not \d
WORD = ["\xe9", "\xdf", "\u0416", "\u4e2d", "_", "\u01c5", "\u0300"]
PUNCT = ['"', '"', "-", "[", "]", "/", ":", ":", "f", "E", ".", " ", "\\", "\U0001F600", "\ud800"]
SPECIAL = SPACES + NOT_SPACES + DIGITS + NOT_DECIMAL + WORD + PUNCT + list("aZ09.-")

ODD = {
    "ip": ["", "2001:db8::1", "::1", "::ffff:10.0.0.1", "2001:DB8::A", "[::1]", "fe80::1%eth0",
           "cafe.example", "dead:beef", "dead:beef:x", ":", "::", "x::1", "1.2.3.4 ::1", "abc", "1.2.3.4x", "prefix 1.2.3.4", "10.0.0.2, 10.0.0.1, 127.0.0.1",
           "\u0663.\u0664.\u0665.\u0666", "1..2", "...", "lessons.example.com 192.168.0.1",
           '"10.5.102.222, 199.96.1.1" 10.2.1.185', "1.2.3.4 -", "1.2.3.4 - - [x] 5.6.7.8"],
    "sep": SPACES + ["  ", "", " \u3000", "\r\n"],
    "user": ["alice", "--", "", "- -", "-\t-"],
    "date": ["7", "\u0660\u0667", "", "0x", "07 "],
    "month": ["dec", "DEC", "D\xe9c", "12", "_x", "D c", "", "\xbd", "D\u0300c"],
    "year": ["\u0662\u0660\u0662\u0666", "", "20x6", "99999"],
    "time": ["03:51:45.123", "03:51:45\"x", "", "03 51", "03:51:45]", "24:00:00"],
    "zone": ["", "]", "+00]00", 'x"y', "+0000 extra", "+0000] [x", "-"],
    "request": ["-", "", "GET  /", "GET", "GET ", " ", "  ", " /x", 'GET /a"b HTTP/1.1',
                "\\x16\\x03\\x01", "GET /x\t/y HTTP/1.1", "GET\u3000/x", 'GET /" 200 1 "-" "x',
                'POST /x?q="1" 200 5 "-" "z" HTTP/1.0', "GET /\xfc HTTP/1.1", "GET /\x1c/ HTTP/1.1",
                "\n", "GET /a\nb HTTP/1.1", "GET /a\rb HTTP/1.1", '"', '" 200 5 "-" "', "GET /\u0660 1"],
    "status": ["\u0662\u0660\u0660", "", "2 0", "-", "200 "],
    "size": ["-", "", "\u0661", "1 2", "0"],
    "refer": ["", "a b", '"', 'x"y', '-" "x', "\xfc", "-\u3000x", "\u200b"],
    "agent": ["", "a\" \"b", "\xfc agent \u4e2d\u6587", '"', "x\ny", "x\ry", " ", "a\"", '" "',
              "\x1c\x1d", '-" "-', '-" "', "\U0001F600", "\ud800x"],
    "tail": ["\n", "\r\n", "\r", ' "extra"', '"', "tail", ' "-" "-"', ' ""', ' "', "\x85"],
}
NORMAL = {
    "sep": [" "], "user": ["-"], "date": ["07", "1", "31"], "month": ["Dec", "Jan", "may"],
    "year": ["2026", "1999"], "time": ["03:51:45", "23:59:59"], "zone": ["+0000", "-0700", "+0800"],
    "status": ["200", "404", "301"], "size": ["612", "0", "123456"],
    "refer": ["-", "http://example.com/", "https://a.b/c?d=e"],
    "agent": ["curl/7.68.0", "Mozilla/5.0 (X11; Linux x86_64)", "-", "Googlebot/2.1 (+http://www.google.com/bot.html)"],
    "tail": [""],
}


def normal_ip(rnd):
    return ".".join(str(rnd.randint(0, 255)) for _ in range(4))


def normal_request(rnd):
    path = "/" + "/".join(rnd.choice(["api", "img", "index.php", "wp-login.php", "a b", "x"])
                          for _ in range(rnd.randint(0, 3)))
    if rnd.random() < 0.3:
        path += "?id=%d&q=%s" % (rnd.randint(0, 9999), rnd.choice(["x", "%22", "a+b"]))
    return "%s %s HTTP/1.%d" % (rnd.choice(["GET", "POST", "HEAD"]), path, rnd.randint(0, 1))


def soup(rnd, n):
    return "".join(rnd.choice(SPECIAL) for _ in range(n))


def generated_line(rnd, odd=0.1):
    def f(name):
        if rnd.random() < odd:
            return rnd.choice(ODD[name]) if rnd.random() < 0.8 else soup(rnd, rnd.randint(0, 6))
        if name == "ip":
            return normal_ip(rnd)
        if name == "request":
            return normal_request(rnd)
        return rnd.choice(NORMAL[name])
    return (f"{f('ip')}{f('sep')}-{f('sep')}{f('user')}{f('sep')}[{f('date')}/{f('month')}/{f('year')}:"
            f"{f('time')} {f('zone')}] \"{f('request')}\" {f('status')} {f('size')}{f('sep')}\"{f('refer')}\""
            f"{f('sep')}\"{f('agent')}\"{f('tail')}")


def mutated(rnd, text, edits):
    chars = list(text)
    for _ in range(edits):
        i = rnd.randint(0, len(chars))
        op = rnd.random()
        if op < 0.4 or i == len(chars):
            chars.insert(i, rnd.choice(SPECIAL))
        elif op < 0.7:
            del chars[i]
        elif op < 0.9:
            chars[i] = rnd.choice(SPECIAL)
        else:  # duplicate a slice: repeats fields and quotes
            j = min(len(chars), i + rnd.randint(1, 12))
            chars[i:i] = chars[i:j]
    return "".join(chars)


def count(long_run, normal):
    return normal * 20 if long_run else normal


def test_ordinary_lines_take_the_strict_path(long_run):
    rnd = random.Random(1)
    lines = [generated_line(rnd, odd=0) for _ in range(count(long_run, 5000))]
    for text in lines:
        assert check(text) is not None
    taken = accesslog._count_matches(lines, True)
    assert taken == len(lines)


@pytest.mark.parametrize("odd", [0.05, 0.3])
def test_generated_lines(long_run, odd):
    rnd = random.Random(int(odd * 100))
    n = count(long_run, 5000)
    matched = strict = 0
    for _ in range(n):
        text = generated_line(rnd, odd)
        matched += check(text) is not None
        strict += "\ud800" not in text and accesslog._match_strict(text) is not None
    # both outcomes are well represented, and the strict path takes its share
    assert n * 0.1 < matched < n * 0.95
    assert strict > n * (0.3 if odd < 0.1 else 0.002)


@pytest.mark.parametrize("edits", [1, 3, 8])
def test_mutated_lines(long_run, edits):
    rnd = random.Random(100 + edits)
    n = count(long_run, 4000)
    matched = 0
    for _ in range(n):
        text = mutated(rnd, generated_line(rnd, 0.05), edits)
        matched += check(text) is not None
    assert n * 0.05 < matched < n


def test_random_strict_lines(long_run):
    """Lines of the strict shape with adversarial request and agent fields."""
    rnd = random.Random(7)
    printable = [chr(c) for c in range(0x20, 0x7f) if c != 0x22]
    q_tokens = printable + [" ", " ", " 200 1 ", "\\x22", "-", " HTTP/1.1"]
    a_tokens = q_tokens + ["\r", "\x1c", "\x85", "\u3000", "\xfc", "\U0001F600", " - - [1/a/1:x +]] "]
    for _ in range(count(long_run, 5000)):
        request = "".join(rnd.choice(q_tokens) for _ in range(rnd.randint(0, 12)))
        agent = "".join(rnd.choice(a_tokens) for _ in range(rnd.randint(1, 12)))
        refer = "".join(rnd.choice([c for c in printable if c != " "]) for _ in range(rnd.randint(1, 6)))
        tail = "".join(rnd.choice(a_tokens + ["\n"]) for _ in range(rnd.choice([0, 0, 3])))
        word = rnd.choice(["1.2.3.4", "1", ".", "2001:db8::1", "a.1", "x", "", '"', "1.2.3.4]",
                           "".join(rnd.choice("0123456789.:-[]\"ab") for _ in range(rnd.randint(1, 9))),
                           "".join(rnd.choice("0123456789.:aFx") for _ in range(rnd.randint(1, 60)))])
        text = line(ip=word, request=request, refer=refer, agent=agent) + tail
        want = check(text)
        assert want is not None
        assert accesslog._match_strict(text) == want


REQUEST_LAYOUTS = [
    # the method's length, the target's, and what follows the target
    (m, n, rest)
    for m in (0, 1, 3, 14, 15, 16, 17, 31, 33)
    for n in (0, 1, 13, 14, 15, 16, 17, 31, 40)
    for rest in ("", " ", " HTTP/1.1", " " + "p" * 15, " " + "p" * 16, " " + "p" * 30, " a b", "  ", " a ")
]


def test_request_blanks_at_every_place():
    """The method and target split at the first two blanks wherever they fall."""
    for m, n, rest in REQUEST_LAYOUTS:
        request = "M" * m + " " + "/" * min(n, 1) + "t" * max(n - 1, 0) + rest
        for text in (line(request=request), line(request=request.lstrip(" ")), line(request=" " + request)):
            want = check(text)
            assert want is not None
            assert accesslog._match_strict(text) == want


@pytest.mark.parametrize("request_field", [
    " " * 5000, "GET " + " " * 4097 + "/x", "GET /x" + " " * 300 + "HTTP/1.1", ("a " * 3000) + "b",
    "GET /" + "x" * 4000 + " HTTP/1.1", " ".join(["GET", "/" + "y" * 300, "HTTP/1.1"]),
], ids=["blanks", "blanks-16x256+2", "blanks-before-protocol", "pairs", "long-target", "target-300"])
def test_long_requests_with_many_blanks(request_field):
    text = line(request=request_field)
    want = check(text)
    assert want is not None
    assert accesslog._match_strict(text) == want


def near_miss(rnd, length):
    """A long line that almost matches: the expensive kind for a backtracking engine."""
    body = "".join(rnd.choice("ab/ -\"1") for _ in range(length))
    return rnd.choice([
        line(request="GET /" + body, agent=""),
        line(request="GET /" + body, refer="a b"),
        line(request="GET /" + body).replace('" 200 ', '" 2x0 '),
        line(agent=body).replace(' "-" ', ' "" '),
        "1.2.3.4 - - [07/Dec/2026:03:51:45 +0000] \"" + body,
    ])


def test_near_miss_lines(long_run):
    # The host's engine needs milliseconds per line here; kept short enough.
    rnd = random.Random(11)
    for _ in range(count(long_run, 150)):
        check(near_miss(rnd, rnd.randint(10, 250 if not long_run else 600)))


@pytest.mark.parametrize("shape", [
    lambda body: line(request="GET /" + body + " HTTP/1.1", agent=""),
    lambda body: line(request="GET /" + body, refer="a b", agent=body),
    lambda body: line(request=body.replace("a", " "), agent=""),
    lambda body: line(agent=body).replace(' "-" ', ' "" '),
    # a valid tail after the request field, out of reach behind a line feed
    lambda body: line(request="GET /" + body[:20] + "\n" + body),
    lambda body: line(request="GET\n\n" + body),
    lambda body: '1.2.3.4 - - [1/a/1:1 1] "\n' * (len(body) // 25) + '\n" 200 5 "-" "x"',
])
def test_long_near_miss_lines(shape):
    """The shapes that cost the host's engine seconds at full length: checked
    against it at a short length, then the native search on 8 KB and 200 KB."""
    short = shape("ab" * 40)
    assert check(short) is None
    for n in (4096, 100000):
        assert accesslog._search(shape("ab" * n)) is None
        assert accesslog._match_strict(shape("ab" * n)) is None


def test_long_lines():
    """Long lines on which the host's engine is quick: they match, or fail at once."""
    rnd = random.Random(12)
    path = "".join(rnd.choice("abc/%?=&") for _ in range(20000))
    agent = 'x" "' * 3000 + "\U0001F600 end"
    cases = [
        line(request="GET /" + path + " HTTP/1.1"),
        line(request="GET " + path + "  " + path),
        line(agent=agent),
        line(agent=agent) + ' "' + "q" * 5000 + '"',
        line(refer="r" * 30000, agent="\u4e2d" * 30000),
        "a" * 100000,
        "a - - [" * 20000,
        line() * 500,
        ("x " + line()) * 200,
    ]
    for text in cases:
        check(text)
    assert check(line(agent=agent))["agent"] == agent


@pytest.mark.skipif(not DATA.is_dir(), reason="shared log data not present")
def test_logs_in_data():
    files = sorted(p for p in DATA.rglob("*") if p.is_file() and p.name != "README.md")
    assert files
    total = matched = 0
    for path in files:
        with open(path, encoding="utf-8", errors="surrogateescape", newline=None) as f:
            for text in f:
                text = text[:-1] if text.endswith("\n") else text
                total += 1
                matched += check(text) is not None
    assert 0 < matched < total


# ---------------------------------------------------------------------------
# IPv6 client addresses.

def ipv6_forms():
    """Every compressed form of a few addresses, mapped IPv4 tails, upper case."""
    forms = set()
    for groups in ([0x2001, 0xdb8, 0, 0, 0, 0, 0, 0xbdb7], [0, 0, 0, 0, 0, 0, 0, 1],
                   [0, 0, 0, 0, 0, 0, 0, 0], [1, 0, 0, 0, 0, 0, 0, 0], [0xfe80, 0, 0, 0, 0x21a, 0x4bff, 0xfe01, 0x2301],
                   [1, 2, 3, 4, 5, 6, 7, 8], [0, 2, 3, 4, 5, 6, 7, 0]):
        text = ["%x" % g for g in groups]
        forms.add(":".join(text))
        forms.add(":".join("%04x" % g for g in groups))
        for i in range(8):  # every run of zero groups written as "::"
            for j in range(i + 1, 9):
                if all(g == 0 for g in groups[i:j]):
                    forms.add(":".join(text[:i]) + "::" + ":".join(text[j:]))
    for tail in ("192.0.2.7", "0.0.0.1", "255.255.255.255"):
        forms |= {"::ffff:" + tail, "::" + tail, "64:ff9b::" + tail, "0:0:0:0:0:ffff:" + tail}
    forms |= {f.upper() for f in list(forms)}
    return sorted(forms)


IPV6_FORMS = ipv6_forms()


def test_every_ipv6_form_is_read_whole():
    """Whole addresses at the start of a line, after a prefix and in odd lines, on
    every path; an ordinary line takes the strict path."""
    assert len(IPV6_FORMS) > 100
    for address in IPV6_FORMS:
        text = line(ip=address)
        assert check(text)["ip"] == address
        assert accesslog._match_strict(text)["ip"] == address
        for odd in ("prefix " + text, text.replace(" - - ", "\t- - "), line(ip=address, agent="\u4e2d"),
                    line(ip=address, request="GET /\u00e9")):
            assert check(odd)["ip"] == address, odd


NEAR_MISS_WORDS = [
    # (first field, address today and with IPv6 read whole)
    ("[2001:db8::1]", ""), ("cafe.example", ""), ("cafe", ""), ("dead:beefxyz", ""),
    ("dead:beef]", ""), ("2001:db8::g", ""), ("fe80::1%eth0", "0"), ("x2001:db8::1", "1"),
    ("-::1", "1"), ("2001:db8::1,", ""), ("\u0661::1", "1"), ("::\u0661", "\u0661"),
    ("dead:beef", "dead:beef"), (":", ":"), ("::::", "::::"), ("...:", "...:"), ("1.2.3.4:80", "1.2.3.4:80"),
]


@pytest.mark.parametrize("word, ip", NEAR_MISS_WORDS, ids=[w for w, _ in NEAR_MISS_WORDS])
def test_ipv6_near_misses(word, ip):
    for text in (line(ip=word), line(ip=word) + "\r", line(ip=word, agent="\xfc")):
        assert check(text)["ip"] == ip


OLD_PATTERN = re.compile(P.pattern.replace(r"[\d.]*|(?<!\S)[0-9A-Fa-f.:]*:[0-9A-Fa-f.:]*", r"[\d.]*", 1),
                         re.VERBOSE)


def changed_only_where_ipv6_was_cut(text):
    r"""Compares the pattern with the former address fragment `[\d.]*` on one line: the
    match differs only where that fragment kept the tail of a blank-delimited field of
    hex digits, "." and ":" holding a ":", which the address now holds whole."""
    old, new = OLD_PATTERN.search(text), P.search(text)
    assert (old is None) == (new is None), text
    if old is None:
        return False
    if old.groupdict() == new.groupdict() and old.span() == new.span():
        return False
    assert {k: old.span(k) for k in NAMES[1:]} == {k: new.span(k) for k in NAMES[1:]}, text
    start, end = new.span("ip")
    field = text[start:end]
    assert old.end("ip") == end and field.endswith(old["ip"]), text
    assert re.fullmatch(r"[0-9A-Fa-f.:]*:[0-9A-Fa-f.:]*", field), text
    assert start == 0 or text[start - 1].isspace(), text
    return True


def test_lines_that_change_with_the_address_fragment(long_run):
    """A line that the former fragment matched from its first field on, an IPv4
    address, a host name, "-" or "unknown", matches exactly as before, group for
    group; a line changes only where an IPv6 field was cut (such as a later field
    `::1` after a first field `1.2.3.4`, which the former fragment keyed "1")."""
    rnd = random.Random(17)
    changed = 0
    for i in range(count(long_run, 6000)):
        text = generated_line(rnd, 0.1)
        if i % 3 == 0:
            text = mutated(rnd, text, 3)
        changed += changed_only_where_ipv6_was_cut(text)
        first = re.split(r"\s", text, 1)[0]
        old = OLD_PATTERN.search(text)
        if ":" not in first and (old is None or old.start() == 0):
            new = P.search(text)
            assert (old and (old.span(), old.groupdict())) == (new and (new.span(), new.groupdict())), text
    assert changed > 20
    for word in ("1.2.3.4", "10.0.0.1", "cafe.example", "unknown", "-", "host-1.example.com", ""):
        for text in (line(ip=word), "prefix " + line(ip=word), line(ip=word, request="GET /a::1 - - [")):
            assert not changed_only_where_ipv6_was_cut(text)
    assert changed_only_where_ipv6_was_cut("1.2.3.4 " + line(ip="::1"))


def test_ipv6_lines_cost_what_ipv4_lines_cost():
    """An ordinary IPv6 line takes the strict path like an IPv4 one."""
    rnd = random.Random(3)
    lines = [line(ip=rnd.choice(IPV6_FORMS), request=normal_request(rnd)) for _ in range(2000)]
    assert accesslog._count_matches(lines, True) == len(lines)
    assert accesslog._count_matches(lines) == len(lines)


@pytest.mark.parametrize("shape", [
    lambda n: "a:" * n + " - - [",
    lambda n: " ".join(["::"] * n) + line(),
    lambda n: ("::1 " * n) + line(agent=""),
    lambda n: ":" * n + line(ip="", agent=""),
    lambda n: line(ip=":" * n, agent=""),
], ids=["colon-pairs", "many-fields", "many-addresses", "colon-run", "long-address"])
def test_long_ipv6_like_lines(shape):
    """Runs of address characters do not make the search quadratic."""
    assert (check(shape(40)) is None) == (P.search(shape(40)) is None)
    for n in (4096, 100000):
        accesslog._search(shape(n))
