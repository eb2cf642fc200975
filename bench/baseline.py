"""The plain Python baseline: the per-line work of the two scans, written the
straightforward way.

Per line: the object's line pattern through `re` (`search`, `groupdict`),
`time.strptime` and `time.strftime` for the visit time, and the dictionary
updates of the per-address record (`scan_by_address`) or the per-path record
with its per-address counts (`scan_by_path`). No search key, no caching of
times, no shortcuts: this is what a careful Python programmer writes first,
and what the module's scans are measured against. The loops are the plain-Python
statement of the scans in tests/reference_scan.py, the one the tests compare
the module with.

    python bench/baseline.py ngx FILE         # prints lines/s and the record count
    python bench/baseline.py ngx_path FILE
"""

import os
import sys
import time

# The plain statement of the scans lives beside the tests, which compare the module with it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import reference_scan  # noqa: E402


def line_pattern():
    """The line pattern exactly as the module composes and compiles it."""
    import accesslog
    return accesslog.AccessLog(files=["x"]).p


def scan_by_address(lines, pattern, records=None):
    """The per-address scan without a search key; returns the records."""
    return reference_scan.ngx(lines, pattern, {} if records is None else records)


def scan_by_path(lines, pattern, records=None):
    """The per-path scan without a search key; returns the records."""
    return reference_scan.ngx_path(lines, pattern, {} if records is None else records)


SCANS = {"ngx": scan_by_address, "ngx_path": scan_by_path}


def scan_file(path, which):
    """Opens `path` as the module's constructor does and runs one scan over it."""
    with open(path) as f:
        return SCANS[which](f, line_pattern())


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 2 or argv[0] not in SCANS:
        print("usage: baseline.py {ngx|ngx_path} FILE", file=sys.stderr)
        return 2
    which, path = argv
    pattern = line_pattern()
    started = time.perf_counter()
    with open(path) as f:
        records = SCANS[which](f, pattern)
    seconds = time.perf_counter() - started
    with open(path, "rb") as f:
        n = sum(block.count(b"\n") for block in iter(lambda: f.read(1 << 20), b""))
    print("%s: %d lines, %d records, %.2f s, %.0f lines/s" % (which, n, len(records), seconds,
                                                               n / seconds if seconds else 0.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
