"""Memory that runs out in the middle of a scan: the records left are exactly those of the
lines before the failing one, each whole, wherever the allocation that fails is (a record, an
address dictionary, a count, a text, the scan's own tables, a write of what it holds)."""
import pytest

import accesslog
import reference_scan
from conftest import line
from reference_scan import outcome

DEFAULTS = accesslog._scan_limits()

LINES = [line(ip=f"10.0.{i % 5}.{i % 11}", request=f"GET /p{i % 13}?q={i} HTTP/1.1",
              status=("200", "302", "404", "503")[i % 4], size=str(100 + i),
              agent="-" if i % 9 == 0 else f"agent {i % 4}",
              when=f"07/Dec/2026:03:{i // 60 % 60:02d}:{i % 60:02d} +0000") for i in range(120)]


@pytest.fixture
def small_limits():
    # Many writes, dropped entries and lock stretches within a few hundred lines.
    accesslog._scan_limits(ip_log=7, keep_entries=6, agents=3, read_block=97, free_stretch=1, held_stretch=1)
    yield
    accesslog._alloc_faults(0)
    accesslog._scan_limits(**DEFAULTS)


def make_log(kind, tmp_path):
    if kind == "file":
        path = tmp_path / "access.log"
        path.write_text("\n".join(LINES) + "\n")
        log = accesslog.AccessLog(str(path))
    else:
        log = accesslog.AccessLog(files=list(LINES) if kind == "list" else iter(LINES))
    log.timeline = {}  # the time view is written with the records, and undone with them
    return log


@pytest.mark.parametrize("sticky", [False, True], ids=["one failure", "every allocation after"])
@pytest.mark.parametrize("source", ["file", "list", "iterator"])
@pytest.mark.parametrize("name", ["ngx", "ngx_path"])
def test_records_are_those_of_the_lines_before_the_failure(small_limits, tmp_path, name, source, sticky):
    failures = 0
    for after in range(1, 100000):
        log = make_log(source, tmp_path)
        accesslog._alloc_faults(after, sticky)
        try:
            getattr(log, name)()
            failed = False
        except MemoryError:
            failed = True
        finally:
            accesslog._alloc_faults(0)
        if not failed:
            break
        failures += 1
        counted = sum(rec["qts"] for rec in log.records.values())
        if counted:
            twin = accesslog.AccessLog(files=LINES[:counted])
            expected = outcome(*reference_scan.run(getattr(reference_scan, name), twin))
        else:
            expected = outcome(None, {})
        assert outcome(None, log.records) == expected, (after, counted)
        by_class = [sum(1 for i in range(counted) if i % 4 == c) for c in range(4)]  # (status by line number)
        assert log.timeline == ({"2026-12-07 03": by_class} if counted else {}), (after, counted)
    else:
        pytest.fail("the scan never ended without a planned failure")
    assert failures > 50  # the plan met the scan's allocations many times over
    assert sum(rec["qts"] for rec in log.records.values()) == len(LINES)
