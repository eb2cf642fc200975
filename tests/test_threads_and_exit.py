"""The module inside a threaded, long-lived host: threads ended at interpreter exit, other
threads looking at the records during a scan, a second scan of the same object, and
interruption in the middle of one huge line."""
import gc
import io
import os
import pathlib
import pickle
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import accesslog
import reference_scan
from conftest import line
from reference_scan import outcome

SRC = pathlib.Path(__file__).resolve().parents[1] / "src"


@pytest.fixture(scope="module")
def big_log(tmp_path_factory):
    """About 60 MB of varied lines: a scan of it takes long enough to be caught in the middle."""
    lines = [line(ip=f"10.{i % 3}.{i % 251}.{i % 7}", request=f"GET /p{i % 97}?q={i} HTTP/1.1",
                  status=("200", "301", "404", "500")[i % 4], agent=f"agent {i % 13}",
                  when=f"07/Dec/2026:03:{i // 60 % 60:02d}:{i % 60:02d} +0000") for i in range(20000)]
    block = ("\n".join(lines) + "\n").encode()
    path = tmp_path_factory.mktemp("big") / "access.log"
    with open(path, "wb") as f:
        for _ in range(30):
            f.write(block)
    return str(path)


@pytest.fixture(scope="module")
def big_list(tmp_path_factory):
    path = tmp_path_factory.mktemp("lists") / "ip.txt"
    path.write_text("".join(f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}\n" for i in range(200000)))
    return str(path)


def run_python(code, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


# --- a daemon thread inside the module when the interpreter exits

EXIT_CASES = {
    "ngx of a path": "accesslog.AccessLog(LOG).ngx()",
    "ngx_path of a path": "accesslog.AccessLog(LOG).ngx_path()",
    "ngx of a file object": "accesslog.AccessLog(files=open(LOG)).ngx()",
    "ngx_path of a generator": "accesslog.AccessLog(files=(l for l in open(LOG))).ngx_path()",
    "readIpTxt": "accesslog.readIpTxt(LIST, {})",
    "readIpListTxt": "accesslog.readIpListTxt(LIST)",
}


@pytest.mark.parametrize("call", list(EXIT_CASES.values()), ids=list(EXIT_CASES))
def test_interpreter_exit_with_a_daemon_thread_inside_the_module(big_log, big_list, call):
    code = f"""
        import accesslog, sys, threading, time
        LOG, LIST = {big_log!r}, {big_list!r}
        def work():
            while True:
                {call}
        threading.Thread(target=work, daemon=True).start()
        time.sleep(float(sys.argv[1]))
    """
    # Under the sanitizers: the interpreter itself leaves the state of a thread it ends at exit
    # (its thread object, its frames); that is not what is checked here, memory errors are.
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    for delay in ("0.05", "0.13", "0.3"):
        r = subprocess.run([sys.executable, "-c", textwrap.dedent(code), delay], capture_output=True, text=True,
                           timeout=60, env=env)
        assert r.returncode == 0, (delay, r.returncode, r.stderr[-2000:])


def test_every_catch_all_lets_thread_exit_through():
    # The unwinding by which the interpreter ends a thread at exit must pass every catch-all;
    # one that swallows it aborts the process.
    found = 0
    for path in SRC.rglob("*.[ch]pp"):
        text = path.read_text()
        for m in re.finditer(r"catch\s*\(\s*\.\.\.\s*\)", text):
            found += 1
            before = text[max(0, m.start() - 400):m.start()]
            last_try = before.rfind("try")
            assert last_try >= 0 and "catch (abi::__forced_unwind&)" in before[last_try:], \
                f"{path.name}: a catch-all without a rethrow of the thread-exit unwinding before it"
    assert found, "no catch-all found: the check looks in the wrong place"


# --- other threads during a scan

def whole(records, by_path):
    """Every record is the record of some lines: counts that add up, an agent and a time."""
    for key, rec in records.items():
        assert rec["qts"] > 0 and rec["lasttime"] and rec["ua"], (key, rec)
        assert rec["3xx"] + rec["4xx"] + rec["5xx"] <= rec["qts"], (key, rec)
        if by_path:
            assert isinstance(rec["ips"], dict) and sum(rec["ips"].values()) == rec["qts"], (key, rec)


@pytest.mark.parametrize("source", ["path", "stream"])
@pytest.mark.parametrize("name", ["ngx", "ngx_path"])
def test_another_thread_sees_only_whole_records(big_log, tmp_path, name, source):
    # Keys first met in the last stretch, whose records are made at the very end (the reader's
    # position set right then lets the lock go: they were once seen half made there).
    log_path = tmp_path / "tail-keys.log"
    with open(big_log, "rb") as src, open(log_path, "wb") as dst:
        shutil.copyfileobj(src, dst)
        dst.write("".join(line(ip=f"10.9.{i}.1", request=f"GET /tail{i} HTTP/1.1") + "\n"
                          for i in range(50)).encode())
    big_log = str(log_path)
    log = accesslog.AccessLog(big_log) if source == "path" else \
        accesslog.AccessLog(files=io.TextIOWrapper(open(big_log, "rb"), encoding="utf-8"))
    seen, done = [], threading.Event()

    def look():
        while not done.is_set():
            # pickle copies the records in one go, without letting the lock go
            seen.append(pickle.loads(pickle.dumps(log.records)))
    reader = threading.Thread(target=look)
    reader.start()
    # (Counts written every few milliseconds, not about once a second, so that the other thread
    # sees them grow during this short scan.)
    limits = accesslog._scan_limits(free_stretch=200)
    try:
        getattr(log, name)()
    finally:
        done.set()
        reader.join()
        accesslog._scan_limits(**limits)
    for snapshot in seen:
        whole(snapshot, name == "ngx_path")
    assert any(0 < len(s) for s in seen), "the other thread never saw records during the scan"
    twin = accesslog.AccessLog(big_log)
    getattr(twin, name)()
    assert log.records == twin.records


class _Finalized:
    """Cyclic garbage whose finalizer lets the interpreter lock go (as closing a file does) and
    leaves more such garbage behind while `alive` holds."""
    alive = False

    def __init__(self):
        self.me = self

    def __del__(self):
        time.sleep(0)
        if _Finalized.alive:
            _Finalized()


@pytest.mark.parametrize("source", ["path", "stream"])
@pytest.mark.parametrize("name", ["ngx", "ngx_path"])
def test_collections_during_a_scan_show_no_record_half_made(tmp_path, name, source):
    # A collection can start at any allocation of the scan, and a finalizer it runs can let
    # another thread in: records being made or written must not be seen then.
    log_path = tmp_path / "many-keys.log"
    log_path.write_text("".join(line(ip=f"10.{i % 7}.{i // 7 % 250}.{i % 11}", request=f"GET /k{i % 3001} HTTP/1.1",
                                     status=("200", "302", "404", "503")[i % 4]) + "\n" for i in range(40000)))
    log = accesslog.AccessLog(str(log_path)) if source == "path" else \
        accesslog.AccessLog(files=io.TextIOWrapper(open(log_path, "rb"), encoding="utf-8"))
    done, looking, seen, faults = threading.Event(), threading.Event(), [0], []

    def look():
        # (Each copy looked at at once and dropped: this thread makes few objects, so that the
        # collections mostly start in the scanning one.)
        while not done.is_set() and not faults:
            looking.set()
            was = gc.isenabled()  # (its own copy made without a collection in it)
            gc.disable()
            copy = pickle.dumps(log.records)
            if was:
                gc.enable()
            snapshot = pickle.loads(copy)
            seen[0] += bool(snapshot)
            try:
                whole(snapshot, name == "ngx_path")
            except AssertionError as e:
                faults.append(e)
    thresholds = gc.get_threshold()
    limits = accesslog._scan_limits(free_stretch=200)
    gc.set_threshold(20, 100000, 100000)
    _Finalized.alive = True
    for _ in range(5):
        _Finalized()
    reader = threading.Thread(target=look)
    reader.start()
    try:
        assert looking.wait(10)
        getattr(log, name)()
    finally:
        _Finalized.alive = False
        done.set()
        reader.join()
        gc.set_threshold(*thresholds)
        accesslog._scan_limits(**limits)
        gc.collect()
    assert not faults, faults[0]
    assert seen[0], "the other thread never saw records during the scan"
    twin = accesslog.AccessLog(str(log_path))
    getattr(twin, name)()
    assert log.records == twin.records


def test_separate_objects_scan_in_parallel(big_log):
    logs = [accesslog.AccessLog(big_log) for _ in range(3)]
    threads = [threading.Thread(target=log.ngx_path) for log in logs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    alone = accesslog.AccessLog(big_log)
    alone.ngx_path()
    assert all(log.records == alone.records for log in logs)


def paused_lines(lines, at, reached, go_on):
    for i, text in enumerate(lines):
        if i == at:
            reached.set()
            assert go_on.wait(10)
        yield text


@pytest.mark.parametrize("name", ["ngx", "ngx_path"])
def test_second_scan_of_a_running_object_is_refused(name):
    lines = [line(ip=f"10.0.0.{i % 5}", request=f"GET /p{i % 3} HTTP/1.1") for i in range(200)]
    reached, go_on = threading.Event(), threading.Event()
    log = accesslog.AccessLog(files=paused_lines(lines, 120, reached, go_on))
    first = threading.Thread(target=getattr(log, name))
    first.start()
    try:
        assert reached.wait(10)
        for second in ("ngx", "ngx_path"):
            with pytest.raises(RuntimeError, match="already being scanned"):
                getattr(log, second)()
    finally:
        go_on.set()
        first.join()
    twin = accesslog.AccessLog(files=list(lines))
    assert outcome(None, log.records) == outcome(*reference_scan.run(getattr(reference_scan, name), twin))
    log.file = list(lines)
    getattr(log, name)()  # free again once the first scan ended
    assert sum(r["qts"] for r in log.records.values()) == 400


# (A path's scan is split into stretches; 0.2 s in, with a handler of the caller's set, the scan's
# thread counts them itself, each within one stretch without the lock.)
@pytest.mark.parametrize("source, delay", [("path", 0.05), ("path", 0.2), ("generator", 3600)])
def test_scan_from_a_signal_handler_of_the_same_object_is_refused(big_log, source, delay):
    def lines():  # (the signal sent from the source itself, at its 1,000th line)
        for i, text in enumerate(open(big_log)):
            if i == 1000:
                os.kill(os.getpid(), signal.SIGUSR1)
            yield text
    log = accesslog.AccessLog(big_log) if source == "path" else accesslog.AccessLog(files=lines())
    raised = []

    def handler(signum, frame):
        try:
            log.ngx()
        except RuntimeError as e:
            raised.append(e)
            raise
    old = signal.signal(signal.SIGUSR1, handler)
    timer = threading.Timer(delay, os.kill, (os.getpid(), signal.SIGUSR1))
    limits = accesslog._scan_limits(read_block=97)  # (a scan long enough to be caught)
    try:
        timer.start()
        with pytest.raises(RuntimeError, match="already being scanned") as info:
            log.ngx()
    finally:
        timer.cancel()
        signal.signal(signal.SIGUSR1, old)
        accesslog._scan_limits(**limits)
    assert raised and info.value is raised[0]
    assert big_log in str(info.value) or source == "generator"
    whole(log.records, False)
    counted = sum(r["qts"] for r in log.records.values())
    assert 0 < counted < 600000


# --- one huge line

def test_interrupt_in_the_middle_of_a_line_without_end():
    # /dev/zero is one line that never ends: Ctrl-C stops the scan, which never finds its end.
    code = """
        import accesslog, os, signal, threading, time
        signal.signal(signal.SIGINT, signal.default_int_handler)  # (ignored when started in the background)
        log = accesslog.AccessLog("/dev/zero")
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        t = time.monotonic()
        try:
            log.ngx()
        except KeyboardInterrupt:
            print("interrupted", log.records)
    """
    r = run_python(code, timeout=30)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split("\n")[-2] == "interrupted {}"


def test_memory_of_a_huge_line_is_bounded_by_its_length(tmp_path):
    size = 60 * 2**20
    path = tmp_path / "one.log"
    with open(path, "w") as f:
        f.write(line(request="GET /" + "a" * size + " HTTP/1.1") + "\n" + line() + "\n")
    code = f"""
        import resource, accesslog
        base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        log = accesslog.AccessLog({str(path)!r})
        log.ngx()
        print(log.records["1.2.3.4"]["qts"], (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) * 1024)
    """
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-2000:]
    qts, grown = map(int, r.stdout.split()[-2:])
    assert qts == 2
    assert grown < 2.2 * size, grown
