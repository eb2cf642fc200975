"""The raw-read anchor: read a file in large binary blocks and count its lines.

This is the floor for any scan of the file from Python: no decoding, no
matching, no objects per line.

    python bench/raw_read.py FILE
"""

import sys
import time

BLOCK = 1 << 20


def count_lines(path, block=BLOCK):
    """Number of b"\\n" in the file, read in blocks of `block` bytes."""
    n = 0
    buf = bytearray(block)
    view = memoryview(buf)
    with open(path, "rb", buffering=0) as f:
        while True:
            got = f.readinto(buf)
            if not got:
                break
            n += view[:got].tobytes().count(b"\n") if got < block else buf.count(b"\n")
    return n


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        print("usage: raw_read.py FILE", file=sys.stderr)
        return 2
    started = time.perf_counter()
    n = count_lines(argv[0])
    seconds = time.perf_counter() - started
    print("%s: %d lines, %.3f s, %.0f lines/s" % (argv[0], n, seconds, n / seconds if seconds else 0.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
