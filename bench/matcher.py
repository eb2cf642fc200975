"""Per-line cost of the native line matcher against the host's `re`.

    python bench/matcher.py [--lines N] [--no-slow-re]

Ordinary lines: the strict path and the general matcher (the search without
its strict shortcut), both timed over a list in one native call (no Python
object per line), against the host's `pattern.search` per line. Adversarial lines (long near-misses that make a
backtracking engine retry at every start): the native search per line against
the host's search (skipped where it would take the host hours, and with
--no-slow-re where it takes seconds). Every host result is also compared with the native one.
"""
import argparse
import random
import time

import accesslog

P = accesslog.AccessLog("unused", files=["x"]).p


def ordinary(rnd):
    ip = ".".join(str(rnd.randint(1, 254)) for _ in range(4))
    path = "/" + "/".join(rnd.choice(["api", "static", "img", "index.php", "wp-admin", "v1", "user"])
                          for _ in range(rnd.randint(1, 4)))
    if rnd.random() < 0.5:
        path += "?id=%d&q=abc" % rnd.randint(1, 99999)
    agent = rnd.choice([
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
        "curl/7.68.0",
        "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
        "Version/17.0 Mobile/15E148 Safari/604.1",
    ])
    return (f'{ip} - - [07/Dec/2026:03:{rnd.randint(10, 59)}:{rnd.randint(10, 59)} +0800] '
            f'"{rnd.choice(["GET", "POST"])} {path} HTTP/1.1" {rnd.choice([200, 301, 404])} '
            f'{rnd.randint(0, 99999)} "{rnd.choice(["-", "https://example.com/"])}" "{agent}"')


def best(fn, repeat):
    out = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        out = min(out, time.perf_counter() - t)
    return out


def head(target, agent, refer="-"):
    return (f'1.2.3.4 - - [07/Dec/2026:03:51:45 +0000] "GET /{target} HTTP/1.1" 200 5 '
            f'"{refer}" {agent}')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=200000)
    ap.add_argument("--no-slow-re", action="store_true", help="skip the host's search where it takes over 0.1 s")
    args = ap.parse_args()

    rnd = random.Random(5)
    lines = [ordinary(rnd) for _ in range(args.lines)]
    size = sum(map(len, lines)) / len(lines)
    accesslog._count_matches(lines, True)  # the UTF-8 forms are cached from here on
    n = len(lines)
    # 2000 lines (400 KB) stay in the caches, as a block of the file being scanned does.
    hot = lines[:2000] * 50
    strict_hot = best(lambda: accesslog._count_matches(hot, True), 15) / len(hot)
    strict = best(lambda: accesslog._count_matches(lines, True), 7) / n
    search_hot = best(lambda: accesslog._count_matches(hot, False, True), 7) / len(hot)
    search = best(lambda: accesslog._count_matches(lines, False, True), 5) / n
    host = best(lambda: [P.search(x) for x in lines[:50000]], 3) / min(n, 50000)
    assert accesslog._count_matches(lines, True) == n
    print(f"ordinary lines ({n}, {size:.0f} chars on average), per line:")
    print(f"  strict path     {strict_hot * 1e9:8.1f} ns in cache, {strict * 1e9:8.1f} ns over all lines")
    print(f"  general matcher {search_hot * 1e9:8.1f} ns in cache, {search * 1e9:8.1f} ns over all lines")
    print(f"  host re.search  {host * 1e9:8.1f} ns")

    rnd = random.Random(6)
    body = lambda k: "".join(rnd.choice("abcdefgh/") for _ in range(k))
    cases = [
        ("500-char line that fails", head(body(440), '"curl" tail').replace('" 200 ', '" 2x0 '), False),
        ("2 KB target, 1 KB agent, refer with space", head(body(2048), '"' + body(1024) + '"', refer="a b"), True),
        ("8 KB target, empty agent", head(body(8192), '""'), True),
        ("8 KB target, spaces, empty agent", head(" ".join(body(7) for _ in range(1024)), '""'), True),
        ("64 KB target, empty agent", head(body(65536), '""'), None),
        ("1 MB agent, no closing quote", head("x", '"' + body(1 << 20)), True),
        ("1 MB of digits", "1" * (1 << 20), None),
        ("8 KB target that matches", head(body(8192), '"curl"'), False),
        # Lines that pass the quick test before the search (a valid tail after
        # the request field) but cannot match: they run the search itself.
        ("8 KB target with a line feed", head(body(64) + "\n" + body(8192), '"curl"'), True),
        ("1 MB target with a line feed", head(body(64) + "\n" + body(1 << 20), '"curl"'), None),
        ("8 KB of heads, then a tail", '1.2.3.4 - - [1/a/1:1 1] "\n' * 320 + '\n" 200 5 "-" "x"', True),
    ]
    print("adversarial lines, per line:")
    for name, text, slow in cases:
        native = best(lambda: accesslog._search(text), 5)
        line = f"  {name:44s} {len(text):8d} chars  native {native * 1e6:10.1f} us"
        if slow is None or (slow and args.no_slow_re):
            print(line + "  host (skipped: " + ("hours" if slow is None else "--no-slow-re") + ")")
            continue
        t = time.perf_counter()
        m = P.search(text)
        hosttime = time.perf_counter() - t
        assert accesslog._search(text) == (m and m.groupdict()), name
        print(line + f"  host {hosttime * 1e6:12.1f} us  ({hosttime / native:,.0f}x)")


if __name__ == "__main__":
    main()
