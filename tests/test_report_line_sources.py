"""Every kind of source a log comes in (a path, a text stream over a pipe, over a gzip file,
over bytes in memory, decompressed on another thread), read by the scans in blocks of any
size: the records, the lines read and the state after an error are those of the lines that
reading the bytes in text mode gives (UTF-8, strict, universal newlines)."""
import gzip
import io
import os
import threading
import zlib

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import accesslog
import reference_scan
from conftest import line
from reference_scan import file_lines
from scan_inputs import varied_lines

DEFAULTS = accesslog._scan_limits()
PATTERN = accesslog.AccessLog(files=["x"]).p
GOOD = varied_lines(5, 40, mutate=0.0)
BAD_DATE = line(when="31/Feb/2026:03:51:45 +0000")


def pipe_stream(data):
    """A text stream over the read end of a pipe, written by another thread in small pieces."""
    r, w = os.pipe()

    def write():
        with open(w, "wb", buffering=0) as f:
            try:
                for i in range(0, len(data), 777):
                    f.write(data[i:i + 777])
            except BrokenPipeError:  # (the scan stopped at an error and the stream was closed)
                pass

    threading.Thread(target=write, daemon=True).start()
    return io.TextIOWrapper(open(r, "rb"), encoding="utf-8")


def gzip_path(tmp_path, data, cut=None):
    packed = gzip.compress(data[:len(data) // 2]) + gzip.compress(data[len(data) // 2:])  # two members
    path = tmp_path / "access.log.gz"
    path.write_bytes(packed if cut is None else packed[:cut])
    return path


def open_source(kind, tmp_path, data):
    if kind == "path":
        path = tmp_path / "access.log"
        path.write_bytes(data)
        return accesslog.AccessLog(str(path))
    if kind == "bytes in memory":
        stream = io.TextIOWrapper(io.BytesIO(data), encoding="utf-8")
    elif kind == "surrogateescape":  # (standard input's error handler)
        stream = io.TextIOWrapper(io.BytesIO(data), encoding="utf-8", errors="surrogateescape")
    elif kind == "pipe":
        stream = pipe_stream(data)
    elif kind == "gzip":
        stream = gzip.open(gzip_path(tmp_path, data), "rt", encoding="utf-8")
    else:
        stream = io.TextIOWrapper(threaded_gzip(kind).open(str(gzip_path(tmp_path, data)), "rb"), encoding="utf-8")
    return accesslog.AccessLog("<stream>", files=stream)


def expected(name, lines, decode_error):
    """(error type, records, lines read) of the plain-Python scan of the lines text mode gives."""
    records = {}
    statement = getattr(reference_scan, name)
    for i, text in enumerate(lines):
        try:
            statement([text], PATTERN, records)
        except ValueError as e:  # a time that cannot be read: this line and none after
            return type(e), reference_scan.snapshot(records), i
    return (type(decode_error) if decode_error else None), reference_scan.snapshot(records), len(lines)


def scanned(log, name):
    try:
        getattr(log, name)()
        error = None
    except (ValueError, EOFError) as e:
        error = type(e)
    return error, reference_scan.snapshot(log.records), accesslog._lines_read(log)


@pytest.fixture
def read_block():
    def set_block(n):
        accesslog._scan_limits(read_block=n)
    yield set_block
    accesslog._scan_limits(**DEFAULTS)


SOURCES = ["path", "bytes in memory", "surrogateescape", "pipe", "gzip", "ISA-L on a thread", "zlib-ng on a thread"]


def threaded_gzip(kind):
    return pytest.importorskip("isal.igzip_threaded" if kind.startswith("ISA-L") else "zlib_ng.gzip_ng_threaded")
PIECES = st.sampled_from([t + "\n" for t in GOOD[:8]] + [GOOD[9], "\r", "\n", "\r\n", "é", BAD_DATE + "\n"])


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(pieces=st.lists(PIECES, max_size=30), bad=st.sampled_from([b"", b"\xff", b"\xe4\xb8"]),
       at=st.integers(min_value=0), block=st.sampled_from([1, 7, 61, 4096]))
@pytest.mark.parametrize("name", ["ngx", "ngx_path"])
@pytest.mark.parametrize("kind", SOURCES)
def test_every_source_gives_what_text_mode_gives(tmp_path_factory,  # (the block size is set anew each time)
                                                    read_block, name, kind, pieces, bad, at, block):
    data = "".join(pieces).encode()
    if bad:  # an undecodable line somewhere
        at %= len(data) + 1
        data = data[:at] + bad + data[at:]
    lines, decode_error = file_lines(data)
    if kind == "surrogateescape":
        lines, decode_error = io.TextIOWrapper(io.BytesIO(data), encoding="utf-8", errors="surrogateescape").readlines(), None
    read_block(block)
    log = open_source(kind, tmp_path_factory.mktemp("src"), data)
    try:
        assert scanned(log, name) == expected(name, lines, decode_error)
    finally:
        # (Closed here: a threaded reader left to the collector joins its thread from wherever
        # a collection happens to start, inside the threading module's own locks too.)
        log.file.close()


@pytest.mark.parametrize("name", ["ngx", "ngx_path"])
@pytest.mark.parametrize("kind", ["gzip", "ISA-L on a thread", "zlib-ng on a thread"])
def test_truncated_gzip_keeps_the_lines_before_the_damage(tmp_path, read_block, name, kind):
    data = "".join(t + "\n" for t in varied_lines(7, 3000, mutate=0.0)).encode()
    path = gzip_path(tmp_path, data, cut=len(gzip.compress(data)) * 3 // 4)
    read_block(4096)
    if kind == "gzip":
        stream = gzip.open(path, "rt", encoding="utf-8")
    else:
        stream = io.TextIOWrapper(threaded_gzip(kind).open(str(path), "rb"), encoding="utf-8")
    with stream:  # (closed: see above)
        error, records, read = scanned(accesslog.AccessLog(files=stream), name)
    assert error is EOFError and read < 3000
    # Whatever the decompressor handed over before the damage, in whole lines, is counted.
    available = zlib.decompressobj(31).decompress(path.read_bytes()[len(gzip.compress(data[:len(data) // 2])):])
    whole = data[:len(data) // 2] + available[:available.rfind(b"\n") + 1]
    if kind == "gzip":
        assert read == whole.count(b"\n")
    else:  # (it hands over its blocks whole: the block with the damage is not handed over)
        assert read <= whole.count(b"\n")
    assert (None, records, read) == expected(name, file_lines(data)[0][:read], None)


def test_streams_the_native_reader_does_not_reproduce_are_iterated(tmp_path):
    data = (line() + "\r\n").encode() * 3 + line(ip="10.0.0.2").encode("utf-16-le")
    for stream, want in [
        (io.TextIOWrapper(io.BytesIO(data), encoding="utf-8", newline=""), {"1.2.3.4": 3}),
        (io.TextIOWrapper(io.BytesIO(data), encoding="latin-1"), {"1.2.3.4": 3}),
        (io.TextIOWrapper(io.BytesIO(data), encoding="utf-8", errors="replace"), {"1.2.3.4": 3}),
    ]:
        log = accesslog.AccessLog(files=stream)
        log.ngx()
        assert {k: r["qts"] for k, r in log.records.items()} == want
        assert accesslog._lines_read(log) == 4
