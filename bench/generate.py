"""Seeded generator of realistic nginx access logs in the combined format.

    python bench/generate.py --lines 1000000 --seed 1 --out access.log
    python bench/generate.py --lines 1000000 --seed 1 --odd-share 0.05 --out odd.log

Ordinary lines look like what nginx writes for a busy site: a few thousand
client addresses with a Zipf-like share of the traffic, mostly GET with some
POST and HEAD, site pages, static files, API calls and scanner probes with
query strings, statuses from 2xx to 5xx, body sizes that fit the status, own
and search-engine referrers, browser, crawler and tool user agents, and local
times that increase with many lines per second. nginx escapes `"`, `\\` and
every byte outside printable ASCII, so the lines are ASCII. On average a line
is about 227 bytes long.

Odd lines (`--odd-share`) are long lines that the line pattern does not
match: a request target of `--odd-min` to `--odd-max` characters together
with an empty user agent `""` (what nginx writes when the header is empty),
a referrer that contains spaces, or both. They are the expensive lines for a
backtracking regular-expression engine.

The odd lines replace ordinary lines: with the same seed and line count, the
log with odd lines is the log without them where the chosen lines were
swapped for odd ones (same line count, same timestamps, all other lines
byte for byte equal).

As a module: `generate_lines(n, seed=1, ...)` yields the lines (each ending
in "\\n"), `is_odd_line(line)` tells the odd ones apart, and
`write_log(path, n, ...)` writes a file and returns a summary.
"""

import argparse
import calendar
import os
import random
import sys
import time

MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")

# First local time of a generated log (interpreted as UTC to stay independent of the machine's zone).
START = "2026-12-07 00:00:00"
LINES_PER_SECOND = 40.0

ADDRESSES = 4000          # size of the client address pool
ADDRESS_EXPONENT = 1.05   # Zipf-like weight 1 / rank**exponent
PATHS = 2500              # size of the pool of fixed request paths
PATH_EXPONENT = 0.95

# User agents with their weights. The mix gives the average line length of a busy site.
AGENTS = [
    (30, "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/131.0.0.0 Safari/537.36"),
    (10, "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/130.0.0.0 Safari/537.36 Edg/130.0.0.0"),
    (8, "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
        "Version/18.1 Safari/605.1.15"),
    (7, "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0"),
    (14, "Mozilla/5.0 (iPhone; CPU iPhone OS 18_1_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "Version/18.1 Mobile/15E148 Safari/604.1"),
    (12, "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/131.0.0.0 Mobile Safari/537.36"),
    (2, "Mozilla/5.0 (Linux; U; Android 12; zh-CN; V2183A Build/SP1A.210812.003) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Version/4.0 Chrome/100.0.4896.58 Quark/7.4.6.681 Mobile Safari/537.36"),
    (2, "Mozilla/5.0 (iPhone; CPU iPhone OS 17_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
        "Mobile/15E148 MicroMessenger/8.0.50(0x1800323c) NetType/WIFI Language/zh_CN"),
    (6, "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Googlebot/2.1; "
        "+http://www.google.com/bot.html) Chrome/131.0.6778.69 Safari/537.36"),
    (3, "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)"),
    (2, "Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)"),
    (2, "Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)"),
    (1, "Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/131.0.6778.69 Mobile Safari/537.36 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)"),
    (3, "Mozilla/5.0 (compatible; SemrushBot/7~bl; +http://www.semrush.com/bot.html)"),
    (4, "curl/8.5.0"),
    (3, "okhttp/4.12.0"),
    (2, "Apache-HttpClient/4.5.14 (Java/17.0.9)"),
    (2, "python-requests/2.32.3"),
    (1, "Go-http-client/1.1"),
    (1, "Wget/1.21.4"),
    (1, "Mozilla/5.0 zgrab/0.x"),
    (7, "-"),
]

METHODS = [(880, "GET"), (85, "POST"), (25, "HEAD"), (6, "OPTIONS"), (2, "PUT"), (2, "DELETE")]
PROTOCOLS = [(75, "HTTP/1.1"), (22, "HTTP/2.0"), (3, "HTTP/1.0")]
OWN_SITE = "https://www.example.com"
SEARCH_REFERRERS = ["https://www.google.com/", "https://www.bing.com/", "https://www.baidu.com/link?url=",
                    "https://duckduckgo.com/", "https://yandex.ru/"]

WORDS = ("news list detail about contact help login register cart order pay item goods shop blog post "
         "archive tag category search page user profile settings upload download video photo album "
         "comment review share index home static assets docs api v1 v2 report stats health").split()
SLUG_WORDS = ("how to set up a fast web server with cache and free tls in ten minutes best practices for "
              "small teams review guide tips notes release update winter sale new arrivals").split()
SCANNER_PATHS = ["/wp-login.php", "/xmlrpc.php", "/.env", "/.git/config", "/phpmyadmin/index.php",
                 "/wp-admin/setup-config.php", "/vendor/phpunit/phpunit/src/Util/PHP/eval-stdin.php",
                 "/cgi-bin/luci/;stok=/locale", "/admin/config.php", "/boaform/admin/formLogin",
                 "/HNAP1/", "/solr/admin/info/system", "/actuator/health", "/.DS_Store",
                 "/owa/auth/logon.aspx", "/config.json", "/backup.zip", "/shell.php", "/db.sql"]
QUERY_KEYS = ("page id q s utm_source utm_medium utm_campaign ref sort order limit offset lang from "
              "category tag token v t spm").split()
URL_CHARS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.~"
PAYLOAD_CHARS = URL_CHARS + "%=&/+,;:!*()$@'"
SPACED_REFERRERS = ["https://www.example.com/search?q=%s", "http://%s", "https://m.example.org/go to/%s",
                    "android-app://com.example.reader/ %s", "https://www.google.com/url?q=%s &sa=t"]


def _weighted(pairs):
    weights = [w for w, _ in pairs]
    values = [v for _, v in pairs]
    total = 0
    cum = []
    for w in weights:
        total += w
        cum.append(total)
    return values, cum


def _zipf_cum(n, exponent):
    total = 0.0
    cum = []
    for rank in range(1, n + 1):
        total += 1.0 / rank ** exponent
        cum.append(total)
    return cum


def _address_pool(rng):
    """Client addresses: mostly scattered public ones, some from a few busy /24 networks."""
    pool = []
    seen = set()
    firsts = [f for f in range(1, 224) if f not in (10, 100, 127, 169, 172, 192, 198)]
    nets = [(rng.choice(firsts), rng.randrange(256), rng.randrange(256)) for _ in range(40)]
    while len(pool) < ADDRESSES:
        if rng.random() < 0.25:
            a, b, c = rng.choice(nets)
            addr = "%d.%d.%d.%d" % (a, b, c, rng.randrange(1, 255))
        else:
            addr = "%d.%d.%d.%d" % (rng.choice(firsts), rng.randrange(256), rng.randrange(256),
                                    rng.randrange(1, 255))
        if addr not in seen:
            seen.add(addr)
            pool.append(addr)
    return pool


def _ipv6_pool(rng, n=200):
    return ["2409:8a%02x:%x:%x::%x" % (rng.randrange(256), rng.randrange(1 << 16), rng.randrange(1 << 16),
                                         rng.randrange(1, 1 << 16)) for _ in range(n)]


def _word(rng):
    return rng.choice(WORDS)


# Kinds of fixed paths; each kind decides how queries, bodies and statuses look.
PAGE, STATIC, API, SCANNER = range(4)


def _path_pool(rng):
    """Fixed request paths (without query) with their kind, most popular first."""
    pool = [("/", PAGE), ("/favicon.ico", STATIC), ("/robots.txt", STATIC), ("/index.php", PAGE),
            ("/static/js/app.4f9c2e1b.js", STATIC), ("/static/css/main.9a0d7b3c.css", STATIC),
            ("/api/v1/status", API), ("/sitemap.xml", STATIC), ("/login", PAGE), ("/search", PAGE)]
    seen = {p for p, _ in pool}
    while len(pool) < PATHS:
        r = rng.random()
        if r < 0.35:
            kind = STATIC
            ext = rng.choice(["jpg", "png", "webp", "gif", "svg", "js", "css", "woff2", "ico"])
            path = "/%s/%s/%s-%x.%s" % (rng.choice(["static", "assets", "uploads", "images"]), _word(rng),
                                         _word(rng), rng.randrange(1 << 24), ext)
        elif r < 0.70:
            kind = PAGE
            s = rng.random()
            if s < 0.4:
                path = "/blog/%d/%02d/%s/" % (rng.randrange(2019, 2027), rng.randrange(1, 13),
                                              "-".join(rng.choice(SLUG_WORDS) for _ in range(rng.randrange(3, 8))))
            elif s < 0.7:
                path = "/%s/%s.html" % (_word(rng), rng.randrange(1, 100000))
            else:
                path = "/%s/%s/" % (_word(rng), _word(rng))
        elif r < 0.95:
            kind = API
            path = "/api/v%d/%s/%s" % (rng.randrange(1, 3), _word(rng), rng.choice(
                [_word(rng), str(rng.randrange(1, 10 ** 6)), "list", "detail"]))
        else:
            kind = SCANNER
            path = rng.choice(SCANNER_PATHS)
            if path in seen:
                path = "/%s%s" % (_word(rng), path)
        if path not in seen:
            seen.add(path)
            pool.append((path, kind))
    return pool


def _query(rng, kind):
    n = 1 + (rng.random() < 0.4) + (rng.random() < 0.15)
    parts = []
    for _ in range(n):
        key = rng.choice(QUERY_KEYS)
        if key in ("q", "s"):
            value = "+".join(rng.choice(SLUG_WORDS) for _ in range(rng.randrange(1, 4)))
        elif key in ("token", "spm", "t", "v"):
            value = "".join(rng.choice(URL_CHARS) for _ in range(rng.randrange(6, 24)))
        elif key.startswith("utm_"):
            value = _word(rng)
        else:
            value = str(rng.randrange(1, 200))
        parts.append("%s=%s" % (key, value))
    return "&".join(parts)


def _status_and_size(rng, kind, method):
    r = rng.random()
    if kind == SCANNER:
        status = 404 if r < 0.8 else (403 if r < 0.9 else (301 if r < 0.97 else 400))
        size = 0 if status == 301 else rng.randrange(146, 560)
    elif kind == STATIC:
        if r < 0.80:
            status, size = 200, int(rng.lognormvariate(9.5, 1.4))
        elif r < 0.95:
            status, size = 304, 0
        elif r < 0.985:
            status, size = 404, rng.randrange(146, 560)
        else:
            status, size = 206, int(rng.lognormvariate(11, 1.0))
    elif kind == API:
        if r < 0.86:
            status, size = (201 if method == "POST" and r < 0.1 else 200), int(rng.lognormvariate(6.5, 1.2))
        elif r < 0.92:
            status, size = rng.choice((400, 401, 403, 422)), rng.randrange(40, 300)
        elif r < 0.96:
            status, size = 404, rng.randrange(40, 300)
        elif r < 0.98:
            status, size = 499, 0
        else:
            status, size = rng.choice((500, 502, 503, 504)), rng.randrange(150, 600)
    else:
        if r < 0.83:
            status, size = 200, int(rng.lognormvariate(9.8, 0.8))
        elif r < 0.90:
            status, size = rng.choice((301, 302)), rng.choice((0, 162, 138))
        elif r < 0.93:
            status, size = 304, 0
        elif r < 0.975:
            status, size = 404, rng.randrange(146, 9000)
        elif r < 0.985:
            status, size = 403, rng.randrange(146, 600)
        else:
            status, size = rng.choice((500, 502, 503, 504)), rng.randrange(150, 600)
    if method == "HEAD":
        size = 0
    return status, size


def _referrer(rng, pages, page_cum):
    r = rng.random()
    if r < 0.42:
        return "-"
    if r < 0.88:
        return OWN_SITE + rng.choices(pages, cum_weights=page_cum)[0]
    if r < 0.98:
        return rng.choice(SEARCH_REFERRERS)
    return "http://%s.example.net/%s" % (_word(rng), _word(rng))


def _odd_target(rng, length, filler):
    """A long request target without blanks: a path and a long query or payload."""
    head = rng.choice(["/index.php?s=", "/search?q=", "/api/v1/track?data=", "/?", "/cgi-bin/test.cgi?x=",
                       "/wp-admin/admin-ajax.php?action=query&payload="])
    rest = max(0, length - len(head))
    start = rng.randrange(len(filler) - rest + 1)
    return (head + filler[start:start + rest])[:length]


def _odd_line(rng, prefix, agent_pool, agent_cum, odd_min, odd_max, filler):
    """A long line that the line pattern does not match."""
    target = _odd_target(rng, rng.randint(odd_min, odd_max), filler)
    method = "GET" if rng.random() < 0.8 else "POST"
    status = rng.choice((200, 400, 404, 404, 414, 403))
    size = rng.randrange(0, 600)
    kind = rng.randrange(3)
    if kind == 1:
        referrer = "-" if rng.random() < 0.5 else OWN_SITE + "/"
    else:
        referrer = rng.choice(SPACED_REFERRERS) % " ".join(
            rng.choice(SLUG_WORDS) for _ in range(rng.randrange(2, 6)))
    agent = rng.choices(agent_pool, cum_weights=agent_cum)[0] if kind == 0 else ""
    return '%s"%s %s HTTP/1.1" %d %d "%s" "%s"\n' % (prefix, method, target, status, size, referrer, agent)


def is_odd_line(line):
    """True for the odd lines this generator writes (empty agent or a referrer with spaces)."""
    line = line.rstrip("\n")
    if line.endswith(' ""'):
        return True
    try:
        referrer = line.rsplit('" "', 2)[-2]
    except IndexError:
        return False
    return " " in referrer.rsplit('"', 1)[-1]


def generate_lines(n, seed=1, odd_share=0.0, odd_min=2048, odd_max=8192, zone="+0000", ipv6_share=0.0):
    """Yields `n` log lines, each ending in "\\n"."""
    if not 0.0 <= odd_share <= 1.0:
        raise ValueError("odd_share must be between 0 and 1")
    if not 0 < odd_min <= odd_max:
        raise ValueError("need 0 < odd_min <= odd_max")
    rng = random.Random(seed)
    odd_rng = random.Random("%s-odd" % seed)
    # Random text that the long request targets are cut from.
    filler = "".join(odd_rng.choices(PAYLOAD_CHARS, k=2 * odd_max + 4096)) if odd_share else ""
    addresses = _address_pool(rng)
    address_cum = _zipf_cum(len(addresses), ADDRESS_EXPONENT)
    ipv6 = _ipv6_pool(rng)
    paths = _path_pool(rng)
    path_cum = _zipf_cum(len(paths), PATH_EXPONENT)
    pages = [path for path, kind in paths if kind == PAGE]
    page_cum = _zipf_cum(len(pages), PATH_EXPONENT)
    agent_pool, agent_cum = _weighted(AGENTS)
    method_pool, method_cum = _weighted(METHODS)
    proto_pool, proto_cum = _weighted(PROTOCOLS)
    # Every address keeps a preferred agent most of the time, as real clients do.
    own_agent = rng.choices(agent_pool, cum_weights=agent_cum, k=len(addresses))

    now = float(calendar.timegm(time.strptime(START, "%Y-%m-%d %H:%M:%S")))
    stamp_second = None
    stamp = ""
    rate = LINES_PER_SECOND
    chunk = 4096
    done = 0
    while done < n:
        k = min(chunk, n - done)
        idx = rng.choices(range(len(addresses)), cum_weights=address_cum, k=k)
        picked = rng.choices(paths, cum_weights=path_cum, k=k)
        methods = rng.choices(method_pool, cum_weights=method_cum, k=k)
        protos = rng.choices(proto_pool, cum_weights=proto_cum, k=k)
        for j in range(k):
            now += rng.expovariate(rate)
            second = int(now)
            if second != stamp_second:
                stamp_second = second
                t = time.gmtime(second)
                stamp = "%02d/%s/%04d:%02d:%02d:%02d %s" % (t.tm_mday, MONTHS[t.tm_mon - 1], t.tm_year,
                                                          t.tm_hour, t.tm_min, t.tm_sec, zone)
            a = idx[j]
            ip = ipv6[a % len(ipv6)] if ipv6_share and rng.random() < ipv6_share else addresses[a]
            path, kind = picked[j]
            method = methods[j]
            r = rng.random()
            if r < 0.03:
                # A growing tail of item pages: more lines, more distinct paths.
                path, kind = "/item/%d" % rng.randrange(1, 300000), PAGE
            elif r < 0.035:
                path, kind = rng.choice(SCANNER_PATHS), SCANNER
            if method == "POST" and kind == STATIC:
                kind = API
            if kind != STATIC and rng.random() < (0.45 if kind == PAGE else 0.6):
                target = path + "?" + _query(rng, kind)
            else:
                target = path
            status, size = _status_and_size(rng, kind, method)
            if rng.random() < 0.003:
                # What nginx writes for a connection without a request, or TLS sent to a plain port.
                request = "" if rng.random() < 0.5 else "\\x16\\x03\\x01\\x02\\x00\\x01\\x00\\x01\\xFC\\x03\\x03"
                status, size, referrer, agent = 400, 157 if request else 0, "-", "-"
            else:
                request = "%s %s %s" % (method, target, protos[j])
                referrer = _referrer(rng, pages, page_cum) if kind != SCANNER else "-"
                agent = own_agent[a] if rng.random() < 0.9 else rng.choices(agent_pool, cum_weights=agent_cum)[0]
            if odd_share and odd_rng.random() < odd_share:
                line = _odd_line(odd_rng, '%s - - [%s] ' % (ip, stamp), agent_pool, agent_cum, odd_min, odd_max,
                                 filler)
            else:
                line = '%s - - [%s] "%s" %d %d "%s" "%s"\n' % (ip, stamp, request, status, size, referrer, agent)
            yield line
        done += k


def write_log(path, n, seed=1, **options):
    """Writes `n` generated lines to `path`; returns a summary dictionary."""
    tmp = "%s.tmp%d" % (path, os.getpid())
    lines = odd = size = 0
    with open(tmp, "w", encoding="ascii", newline="\n") as out:
        batch = []
        for line in generate_lines(n, seed=seed, **options):
            batch.append(line)
            if len(batch) >= 8192:
                text = "".join(batch)
                out.write(text)
                size += len(text)
                batch.clear()
        text = "".join(batch)
        out.write(text)
        size += len(text)
    os.replace(tmp, path)
    lines = n
    if options.get("odd_share"):
        with open(path, encoding="ascii") as f:
            odd = sum(1 for line in f if is_odd_line(line))
    return {"path": path, "lines": lines, "bytes": size, "odd_lines": odd, "seed": seed,
            "bytes_per_line": size / lines if lines else 0.0}


def main(argv=None):
    ap = argparse.ArgumentParser(description="Write a seeded, realistic nginx combined-format log.")
    ap.add_argument("--lines", type=int, default=1000000, help="number of lines (default 1000000)")
    ap.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    ap.add_argument("--out", required=True, help="output file")
    ap.add_argument("--odd-share", type=float, default=0.0,
                    help="share of long lines that the line pattern does not match (default 0)")
    ap.add_argument("--odd-min", type=int, default=2048, help="shortest odd request target (default 2048)")
    ap.add_argument("--odd-max", type=int, default=8192, help="longest odd request target (default 8192)")
    ap.add_argument("--zone", default="+0000", help="zone offset written in every line (default +0000)")
    ap.add_argument("--ipv6-share", type=float, default=0.0,
                    help="share of lines from IPv6 clients (default 0)")
    args = ap.parse_args(argv)
    started = time.perf_counter()
    info = write_log(args.out, args.lines, seed=args.seed, odd_share=args.odd_share, odd_min=args.odd_min,
                     odd_max=args.odd_max, zone=args.zone, ipv6_share=args.ipv6_share)
    print("%s: %d lines, %d bytes (%.1f bytes a line), %d odd lines, %.1f s" % (
        info["path"], info["lines"], info["bytes"], info["bytes_per_line"], info["odd_lines"],
        time.perf_counter() - started), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
