"""A large file scanned by several threads, each a stretch of its lines, what each counted taken
in in the order of the file. Here even small files are split (`_scan_limits(workers=...,
split_bytes=1)`), so that stretches end at every kind of place: inside the lines of one record,
of one address of a path, before odd lines and lines the scan hands to the host. The result,
records, their key order, the types of their values, the time view, the lines read and the
state after an error, must be that of one thread, and that of the plain statement."""
import itertools
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import accesslog
import reference_scan
from conftest import DATA, line
from reference_scan import outcome, snapshot
from scan_inputs import varied_lines

METHODS = ["ngx", "ngx_path"]
ENDS = [b"\n", b"\r\n", b"\r"]


@pytest.fixture
def limits():
    old = accesslog._scan_limits()
    yield lambda **kw: accesslog._scan_limits(**dict(old, **kw))
    accesslog._scan_limits(**old)


def log_bytes(lines, seed, last_end=True):
    """The lines as a file holds them, each with a line end picked at random."""
    rng = random.Random(seed)
    out = b"".join(text.encode("utf-8", "surrogateescape") + rng.choice(ENDS) for text in lines)
    return out if last_end else out.rstrip(b"\r\n")


def scan(path, method, key=None, timeline=True):
    log = accesslog.AccessLog(str(path))
    if timeline:
        log.timeline = {}
    try:
        getattr(log, method)(key)
        err = None
    except Exception as e:  # the state after an error is part of the result
        err = e
    return outcome(err, log.records), snapshot(log.timeline), accesslog._lines_read(log)


def one_and_many(path, method, key=None, set_limits=None, workers=(2, 3, 5, 8), **kw):
    """The scan with one worker, then with each of `workers`: all alike. Returns the first."""
    set_limits(workers=1)
    alone = scan(path, method, key)
    for n in workers:
        set_limits(workers=n, split_bytes=1, **kw)
        assert scan(path, method, key) == alone, (method, key, n)
    return alone


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("method", METHODS)
def test_split_scans_give_what_one_thread_gives(tmp_path, limits, method, seed):
    # Varied lines (odd ones, IPv6, numbers past 64 bits, agents not ASCII, times the host
    # computes), keys that come back, every line end, and a last line without one.
    rng = random.Random(seed)
    lines = varied_lines(seed, 300) + [line(ip=f"10.0.0.{rng.randrange(6)}", request=f"GET /p{rng.randrange(4)} HTTP/1.1",
                                            agent=rng.choice(["a", "b", "-"])) for _ in range(300)]
    rng.shuffle(lines)
    path = tmp_path / "access.log"
    path.write_bytes(log_bytes(lines, seed, last_end=seed % 2 == 0))
    for key in (None, "10.0.0.1", "/p1", "2001:db8::bdb7"):
        (err, records), timeline, read = one_and_many(path, method, key, limits)
        if key is None:
            assert err is None and read == len(lines)
    # and the plain statement of the scan
    statement = getattr(reference_scan, method)
    got, _, _ = one_and_many(path, method, None, limits, workers=(3,))
    assert got == outcome(*reference_scan.run_bytes(statement, path.read_bytes(), accesslog.AccessLog(files=["x"]).p))


REAL_LOGS = sorted(p for p in DATA.rglob("*") if p.is_file() and p.name != "README.md") if DATA.is_dir() else []


@pytest.mark.skipif(not REAL_LOGS, reason="shared log data not present")
@pytest.mark.parametrize("path", REAL_LOGS, ids=lambda p: p.name)
@pytest.mark.parametrize("method", METHODS)
def test_real_logs_split_as_one_thread_reads_them(limits, path, method):
    one_and_many(path, method, None, limits, workers=(2, 4))


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("small", [
    dict(read_block=7), dict(keep_entries=3), dict(ip_log=2), dict(agents=1, agent_bytes=5),
    dict(keep_entries=2, ip_log=1, read_block=64, tick_work=3),
])
def test_split_scans_cross_every_limit(tmp_path, limits, method, small):
    # Stretches read in tiny blocks, the entries dropped, addresses written and folded, agents
    # written, all within a few lines: each taken in must still come out the same.
    lines = [line(ip=f"10.{i % 3}.0.{i % 7}", request=f"GET /p{i % 5} HTTP/1.1", status=("200", "302", "404", "503")[i % 4],
                  agent=f"agent {i % 4}", when=f"07/Dec/2026:0{i // 100}:{i % 60:02d}:00 +0000") for i in range(700)]
    path = tmp_path / "access.log"
    path.write_text("\n".join(lines) + "\n")
    (err, _), _, read = one_and_many(path, method, None, limits, **small)
    assert err is None and read == 700


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("at", [1, 150, 299, 450, 599])
def test_an_error_in_a_later_stretch_leaves_the_lines_before_it(tmp_path, limits, method, at):
    # A line that is not UTF-8: one thread stops there with the records of the lines before it;
    # split, the stretch that meets it hands it back, and the error is the same.
    lines = [line(ip=f"10.0.{i % 9}.1", request=f"GET /p{i % 4} HTTP/1.1").encode() for i in range(600)]
    lines[at] = b'10.9.9.9 - - [07/Dec/2026:03:51:45 +0000] "GET /\xff HTTP/1.1" 200 1 "-" "x"'
    path = tmp_path / "access.log"
    path.write_bytes(b"\n".join(lines) + b"\n")
    (err, records), _, read = one_and_many(path, method, None, limits)
    assert err is not None and err[0] == "UnicodeDecodeError" and read == at


@pytest.mark.parametrize("method", METHODS)
def test_split_scans_beside_a_busy_thread(tmp_path, limits, method):
    # Another thread of the host keeps the interpreter busy: the scan's thread then gets the lock
    # back late, leaves the counting to the workers and mostly waits for them; what it takes in
    # must still come out as one thread counts it.
    lines = [line(ip=f"10.{i % 5}.0.{i % 9}", request=f"GET /p{i % 6} HTTP/1.1", agent=f"a{i % 3}") for i in range(3000)]
    path = tmp_path / "access.log"
    path.write_text("\n".join(lines) + "\n")
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            sum(range(200))

    thread = threading.Thread(target=busy)
    thread.start()
    try:
        (err, records), _, read = one_and_many(path, method, None, limits, workers=(2, 3))
    finally:
        stop.set()
        thread.join()
    assert err is None and read == 3000


def test_stretches_with_one_huge_line_and_no_line_end(tmp_path, limits):
    # A cut that finds no line end nearby is not made; one that falls in a long line moves past it.
    path = tmp_path / "access.log"
    path.write_text(line(request="GET /" + "a" * (3 << 20) + " HTTP/1.1") + "\n" + "\n".join(
        line(ip=f"10.0.0.{i % 5}") for i in range(2000)))
    for method in METHODS:
        (err, records), _, read = one_and_many(path, method, None, limits)
        assert err is None and read == 2001


def test_interrupted_split_scan_keeps_the_lines_before_the_interruption(tmp_path):
    # Ctrl-C while the stretches are counted: the workers stop, and the records are those of
    # the lines read, each whole.
    path = tmp_path / "access.log"
    with open(path, "w") as f:
        for i in range(400000):
            f.write(line(ip=f"10.{i % 7}.0.{i % 11}", request=f"GET /p{i % 13} HTTP/1.1") + "\n")
    code = f"""
        import accesslog, os, signal, threading, time
        signal.signal(signal.SIGINT, signal.default_int_handler)
        accesslog._scan_limits(workers=3, split_bytes=1, tick_work=5000)
        for method in ("ngx", "ngx_path"):
            log = accesslog.AccessLog({str(path)!r})
            threading.Timer(0.02, os.kill, (os.getpid(), signal.SIGINT)).start()
            try:
                getattr(log, method)()
                print(method, "whole", accesslog._lines_read(log))
            except KeyboardInterrupt:
                qts = sum(r["qts"] for r in log.records.values())
                ips = all(sum(r["ips"].values()) == r["qts"] for r in log.records.values()) if method == "ngx_path" else True
                print(method, "interrupted", qts == accesslog._lines_read(log), ips)
            time.sleep(0.1)
    """
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    for out in r.stdout.split("\n")[-3:-1]:
        method, how, *rest = out.split()
        assert how == "whole" and rest == ["400000"] or how == "interrupted" and rest == ["True", "True"], out


def test_a_live_log_cut_short_or_written_to_while_split_gives_the_lines_before_some_point(tmp_path, limits):
    # The log changes while the scan reads it, at a random moment of the scan: rotated by copy
    # and truncate, or written to by the server. One thread reads the file in order, so its
    # records are those of the lines before some point (the last perhaps a piece of a line).
    # Split, a stretch read after a cut comes out short while a worker may have counted a
    # later one before it; that one must not be taken in, or the records would hold later
    # lines with a gap before them. (Which stretch the cut meets varies from run to run; a
    # build that took the later stretches in failed about one cut in four here.)
    lines = [line(ip=f"10.{i % 7}.{i % 9}.{i % 5}", request=f"GET /p{i % 13} HTTP/1.1", agent=f"a{i % 3}")
             for i in range(100000)]
    data = "".join(text + "\n" for text in lines).encode()
    more = "".join(line(ip=f"10.9.9.{i % 7}", request=f"GET /new{i % 5} HTTP/1.1") + "\n"
                   for i in range(20000)).encode()
    ends = list(itertools.accumulate(len(text) + 1 for text in lines))
    path, whole = tmp_path / "access.log", tmp_path / "whole.log"
    rng = random.Random(7)

    def write_more():
        with open(path, "ab") as f:
            f.write(more)

    path.write_bytes(data)
    limits(workers=3, split_bytes=1, read_block=1 << 14)
    began = time.perf_counter()
    accesslog.AccessLog(str(path)).ngx_path()
    took = time.perf_counter() - began
    for k in range(32):
        method, cuts = METHODS[k % 2], k % 4 < 3
        path.write_bytes(data)
        limits(workers=3, split_bytes=1, read_block=1 << 14)
        log = accesslog.AccessLog(str(path))
        change = (os.truncate, (path, ends[rng.randrange(25000, 50000)])) if cuts else (write_more, ())
        timer = threading.Timer(rng.uniform(0, took), *change)
        timer.start()
        try:
            getattr(log, method)()
        finally:
            timer.join()
        read = accesslog._lines_read(log)
        source = data if cuts else path.read_bytes()
        limits(workers=1)
        prefixes = []
        for n in (read, read - 1):
            whole.write_bytes(b"".join(source.splitlines(keepends=True)[:n]))
            one = accesslog.AccessLog(str(whole))
            getattr(one, method)()
            prefixes.append(outcome(None, one.records))
        assert outcome(None, log.records) in prefixes, (k, method, cuts, read)
