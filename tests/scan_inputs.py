"""Seeded, varied log lines for comparing the scans with their plain-Python statement."""
import random

import reference_scan

_IPS = ["1.2.3.4", "10.0.0.1", "10.0.0.2", "01.2.3.4", "192.168.1.5", "2001:db8::1",
        "host.example", "\u0661.\u0662.\u0663.\u0664", "1.2.3.4.5", "999.0.0.1", "",
        "::1", "2001:db8::bdb7", "2001:DB8::BDB7", "::ffff:10.0.0.1", "[2001:db8::1]",
        "cafe.example", "dead:beef", ":"]
_GAPS = [" ", " ", " ", "  ", "\t", "\u3000", "\x1c", "\xa0"]
_DATES = ["07", "07", "7", "31", "01", "\u0660\u0667"]
_MONTHS = ["Dec", "Dec", "DEC", "jan", "Feb", "Sep"]
_YEARS = ["2026", "2026", "1999", "0999", "9999"]
_TIMES = ["03:51:45", "03:51:45", "03:52:00", "23:59:59", "00:00:00", "23:59:60", "3:5:9"]
_ZONES = ["+0000", "-0700", "+0000x"]
_REQUESTS = ["GET / HTTP/1.1", "GET /a HTTP/1.1", "GET /a/?x=1 HTTP/1.1", "POST /login HTTP/1.1",
             "post /login HTTP/1.0", "GET /api/v1/users?id=3 HTTP/2.0", "GET /apiv2 HTTP/1.1", "-",
             "", "GET  /x HTTP/1.1", "GET /a#f?b HTTP/1.1", "OPTIONS * HTTP/1.1",
             'GET /q"uote HTTP/1.1', "GET /\xe9t\xe9 HTTP/1.1", "\\x16\\x03\\x01", "GET /A HTTP/1.1",
             "HEAD /docs/ HTTP/1.1", "GET http://h/x?y HTTP/1.1"]
_STATUSES = ["200", "200", "304", "301", "404", "403", "500", "502", "600", "299", "0",
             "\u0664\u0660\u0664", "\uff15\uff10\uff10"]
_BODIES = ["0", "612", "153", "99999999999999999999999", "\u0661\u0662\u0663", "18446744073709551615"]
_REFERS = ["-", "-", "http://example.com/a?b=c", "\xe9"]
_AGENTS = ["curl/7.1", "curl/7.1", "-", "Mozilla/5.0 (X11; Linux x86_64)", 'a" "b', "x\x1fy",
           "\xfcml\xe4ut \u2603", "-x"]
_TAILS = ["", "", "", " trailing", ' "extra"', "\t"]


def one_line(rng, mutate=0.1):
    gap = rng.choice(_GAPS)
    text = '%s%s-%s-%s[%s/%s/%s:%s %s] "%s" %s %s%s"%s"%s"%s"%s' % (
        rng.choice(_IPS), gap, gap, gap, rng.choice(_DATES), rng.choice(_MONTHS),
        rng.choice(_YEARS), rng.choice(_TIMES), rng.choice(_ZONES), rng.choice(_REQUESTS),
        rng.choice(_STATUSES), rng.choice(_BODIES), rng.choice([" ", " ", "\x1f"]),
        rng.choice(_REFERS), rng.choice([" ", " ", "\x0b"]), rng.choice(_AGENTS),
        rng.choice(_TAILS))
    if rng.random() < mutate:
        i = rng.randrange(len(text))
        op = rng.randrange(4)
        if op == 0:
            text = text[:i] + text[i + 1:]
        elif op == 1:
            text = text[:i] + text[i] + text[i:]
        elif op == 2:
            text = text[:i] + '"' + text[i:]
        else:
            text = text[:i] + " " + text[i:]
    return text


_PATTERN = None


def fails(text):
    """True when the scans would raise on this line (a time that cannot be parsed)."""
    global _PATTERN
    if _PATTERN is None:
        import accesslog
        _PATTERN = accesslog.AccessLog(files=["x"]).p
    try:
        reference_scan.ngx([text], _PATTERN, {})
    except ValueError:
        return True
    return False


def varied_lines(seed, n, errors=False, mutate=0.1):
    """`n` lines; with `errors` false, none of them makes a scan raise."""
    rng = random.Random(seed)
    out = []
    while len(out) < n:
        text = one_line(rng, mutate)
        if errors or not fails(text):
            out.append(text)
    return out


def empty_lines_between(lines, seed):
    rng = random.Random(seed)
    out = []
    for text in lines:
        out.append(text)
        if rng.random() < 0.05:
            out.append("")
    return out


