"""Membership tests against an address set read from a list file.

Builds a list file of 10,000 single IPv4 addresses and 1,000 networks (seeded),
reads it with readIpListTxt, then times 100,000 membership tests of random
addresses (most of them misses, which scan every network). Prints the best of
a few rounds, next to the same tests against a straightforward pure-Python
set holding the same members (dictionary lookup, then a scan of the pairs),
measured in the same run.

    python bench/address_set.py [--singles N] [--networks N] [--tests N]
"""
import argparse
import os
import random
import tempfile
import time

import accesslog


def dotted(v):
    return "%d.%d.%d.%d" % (v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255)


class PlainSet:
    """The membership steps in plain Python, over the same members."""

    def __init__(self, members):
        self.singles = dict(members["_cIP__dict"])
        self.pairs = list(members["_cIP__list"])

    def __contains__(self, key):
        if isinstance(key, str):
            key = sum(256 ** j * int(p) for j, p in enumerate(key.split(".")[::-1]))
        if key in self.singles:
            return True
        for low, high in self.pairs:
            if high >= key >= low:
                return True
        return False


def best_time(container, keys, rounds):
    best, hits = None, 0
    for _ in range(rounds):
        t0 = time.perf_counter()
        hits = 0
        for k in keys:
            if k in container:
                hits += 1
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return best, hits


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--singles", type=int, default=10_000)
    ap.add_argument("--networks", type=int, default=1_000)
    ap.add_argument("--tests", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()

    rnd = random.Random(args.seed)
    lines = [dotted(rnd.getrandbits(32)) for _ in range(args.singles)]
    for _ in range(args.networks):
        prefix = rnd.choice((16, 20, 24, 28))
        base = rnd.getrandbits(32) & ~((1 << (32 - prefix)) - 1) & 0xFFFFFFFF
        lines.append("%s/%d" % (dotted(base), prefix))
    rnd.shuffle(lines)
    keys = [dotted(rnd.getrandbits(32)) for _ in range(args.tests)]

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "ipblacks.txt")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        t0 = time.perf_counter()
        s = accesslog.readIpListTxt(path)
        t_read = time.perf_counter() - t0

    best, hits = best_time(s, keys, args.rounds)
    plain = PlainSet(vars(s))
    plain_best, plain_hits = best_time(plain, keys, max(1, args.rounds // 2))
    assert plain_hits == hits, (plain_hits, hits)
    print("set: %d singles + %d networks (readIpListTxt %.3f s)"
          % (len(vars(s)["_cIP__dict"]), len(vars(s)["_cIP__list"]), t_read))
    print("cIP:        %d membership tests, best of %d rounds %.3f s (%.2f us each), %d hits"
          % (args.tests, args.rounds, best, best / args.tests * 1e6, hits))
    print("plain Python: %.3f s (%.2f us each); ratio %.1fx"
          % (plain_best, plain_best / args.tests * 1e6, plain_best / best))


if __name__ == "__main__":
    main()
