"""The native scan with its internal limits made small: every point where it writes what it
holds, drops its entries or lets signal handlers run is crossed many times, and the records
are still what counting the lines one by one gives."""
import pytest

import accesslog
import reference_scan
from conftest import line
from reference_scan import outcome
from scan_inputs import varied_lines

DEFAULTS = accesslog._scan_limits()

SMALL = {
    "all": dict(tick_work=7, keep_entries=3, ip_log=5, agents=2, agent_bytes=40, read_block=97,
                free_stretch=1, held_stretch=1),
    "entries": dict(keep_entries=2),
    "ip_log": dict(ip_log=1),
    "agents": dict(agents=1, agent_bytes=1),
    "ticks": dict(tick_work=1),
    "reads": dict(read_block=61),
    # The file scan lets the interpreter's lock go and takes it back at nearly every read.
    "stretches": dict(read_block=97, free_stretch=1, held_stretch=1),
    # ... and often lets it go again without writing what it counted first.
    "unwritten stretches": dict(read_block=97, free_stretch=40, held_stretch=1),
}


@pytest.fixture(params=list(SMALL))
def small_limits(request):
    accesslog._scan_limits(**SMALL[request.param])
    yield request.param
    accesslog._scan_limits(**DEFAULTS)


def check(make_source, name, key=None):
    def made():
        source = make_source()
        return accesslog.AccessLog(source) if isinstance(source, str) else accesslog.AccessLog(files=source)
    return reference_scan.compare(made, name, key)


def file_source(tmp_path, lines, newline, opened_by_us=False):
    path = tmp_path / "access.log"
    path.write_bytes(newline.join(lines).encode() + newline.encode())
    return (lambda: str(path)) if opened_by_us else (lambda: open(path, encoding="utf-8"))


LINES = varied_lines(11, 1500)
# Few paths and addresses, many lines each: counts carried over many writes.
DENSE = [line(ip=f"10.0.0.{i % 4}", request=f"GET /p{i % 3}?q={i} HTTP/1.1", agent=f"agent {i % 5}",
              when=f"07/Dec/2026:03:{i // 60 % 60:02d}:{i % 60:02d} +0000") for i in range(900)]


@pytest.mark.parametrize("name", ["ngx", "ngx_path"])
@pytest.mark.parametrize("lines", [LINES, DENSE], ids=["varied", "dense"])
def test_files_lists_and_generators(small_limits, tmp_path, name, lines):
    for make in (file_source(tmp_path, lines, "\n"), file_source(tmp_path, lines, "\r\n"),
                 file_source(tmp_path, lines, "\n", True), file_source(tmp_path, lines, "\r", True),
                 lambda: list(lines), lambda: iter(lines)):
        check(make, name)


@pytest.mark.parametrize("name, key", [("ngx", "/p1"), ("ngx_path", "10.0.0.1")])
def test_search_keys(small_limits, tmp_path, name, key):
    for opened_by_us in (False, True):
        check(file_source(tmp_path, DENSE, "\n", opened_by_us), name, key)


@pytest.mark.parametrize("name", ["ngx", "ngx_path"])
def test_error_deep_in_the_log_keeps_what_was_counted(small_limits, tmp_path, name):
    lines = list(DENSE)
    lines.insert(700, line(ip="10.0.0.9", when="07/Dec/2026:03:51:60.5 +0000"))
    for opened_by_us in (False, True):
        ours, err = check(file_source(tmp_path, lines, "\n", opened_by_us), name)
        assert isinstance(err, ValueError)
        assert sum(r["qts"] for r in ours.records.values()) == 700


# Read by the module itself from the file it opened, in several blocks: agents that each address
# keeps for a while (and changes), others that change with every line, and lines without one.
KEPT_AGENTS = [line(ip=f"10.0.{i % 7}.{i % 5}", request=f"GET /p{i % 11} HTTP/1.1",
                    agent="-" if i % 13 == 0 else f"agent {i % 5} v{i // 700}" if i % 3 else f"one-off {i}",
                    when=f"07/Dec/2026:03:{i // 60 % 60:02d}:{i % 60:02d} +0000") for i in range(7000)]


@pytest.mark.parametrize("name", ["ngx", "ngx_path"])
def test_agents_read_from_the_opened_file(small_limits, tmp_path, name):
    path = tmp_path / "access.log"
    path.write_bytes("\n".join(KEPT_AGENTS).encode() + b"\n")
    assert path.stat().st_size > 2 * DEFAULTS["read_block"]
    ours, twin = accesslog.AccessLog(str(path)), accesslog.AccessLog(str(path))
    getattr(ours, name)()
    assert outcome(None, ours.records) == outcome(*reference_scan.run(getattr(reference_scan, name), twin, None))


@pytest.mark.parametrize("opened_by_us", [False, True], ids=["list", "path"])
def test_second_scan_adds_to_the_records_of_the_first(small_limits, tmp_path, opened_by_us):
    # The records met by the second scan were made by the first: nothing is taken as empty.
    make = file_source(tmp_path, DENSE, "\n", True) if opened_by_us else (lambda: list(DENSE))
    ours, twin = accesslog.AccessLog(files=list(DENSE)), accesslog.AccessLog(files=list(DENSE))
    for name in ("ngx_path", "ngx_path", "ngx"):
        if opened_by_us:  # a new object for each scan, reading the file it opened, on the same records
            fresh = accesslog.AccessLog(make())
            fresh.records = ours.records
            getattr(fresh, name)()
        else:
            getattr(ours, name)()
        reference_scan.run(getattr(reference_scan, name), twin, None)
    assert outcome(None, ours.records) == outcome(None, twin.records)
    assert ours.records["/p1"]["ips"]["10.0.0.1"] == 2 * sum(1 for i in range(900) if i % 3 == 1 and i % 4 == 1)


@pytest.mark.parametrize("name", ["ngx", "ngx_path"])
def test_records_held_under_two_keys_from_the_opened_file(small_limits, tmp_path, name):
    # One dictionary under two keys before the scan: both keys' lines go into it, as line by line.
    path = file_source(tmp_path, DENSE, "\n", True)()
    ours, twin = accesslog.AccessLog(path), accesslog.AccessLog(path)
    keys = ("/p1", "/p2") if name == "ngx_path" else ("10.0.0.1", "10.0.0.2")
    for log in (ours, twin):
        shared = {"3xx": 0, "4xx": 0, "5xx": 0, "qts": 0, "post": 0, "body_bytes": 0, "ua": "", "lasttime": ""}
        if name == "ngx_path":
            shared["ips"] = {}
        log.records = {keys[0]: shared, keys[1]: shared}
    getattr(ours, name)()
    reference_scan.run(getattr(reference_scan, name), twin, None)
    assert outcome(None, ours.records) == outcome(None, twin.records)


def test_limits_are_checked():
    with pytest.raises(ValueError):
        accesslog._scan_limits(ip_log=0)
    with pytest.raises(TypeError):
        accesslog._scan_limits(5)
    assert accesslog._scan_limits() == DEFAULTS


@pytest.mark.parametrize("source", ["file", "list"])
@pytest.mark.parametrize("name", ["ngx", "ngx_path"])
def test_interruption_by_a_default_handler_keeps_the_lines_counted(tmp_path, name, source):
    # With only the host's default handlers set, the scan lets signals in without writing the
    # records first; an interruption still leaves exactly the lines counted before it.
    import signal
    if not hasattr(signal, "setitimer"):
        pytest.skip("no interval timer")
    lines = [line(ip=f"10.0.{i % 7}.{i % 50}", request=f"GET /p{i % 70}?q={i} HTTP/1.1", agent=f"agent {i % 9}",
                  when=f"07/Dec/2026:03:{i // 60 % 60:02d}:{i % 60:02d} +0000") for i in range(300000)]
    path = tmp_path / "access.log"
    path.write_bytes("\n".join(lines).encode() + b"\n")
    log = accesslog.AccessLog(str(path)) if source == "file" else accesslog.AccessLog(files=lines)
    accesslog._scan_limits(tick_work=500)
    old = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.005)
        try:
            getattr(log, name)()
            interrupted = False
        except KeyboardInterrupt:
            interrupted = True
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
        accesslog._scan_limits(**DEFAULTS)
    if not interrupted:
        pytest.skip("the scan ended before the timer")
    counted = sum(r["qts"] for r in log.records.values())
    assert 0 < counted < len(lines)
    twin = accesslog.AccessLog(files=lines[:counted])
    assert outcome(None, log.records) == outcome(*reference_scan.run(getattr(reference_scan, name), twin, None))
