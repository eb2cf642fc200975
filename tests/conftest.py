import os
import pathlib

import pytest

DATA = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data"


def pytest_addoption(parser):
    parser.addoption("--long", action="store_true", default=False,
                     help="run the long differential and fuzzing runs")


@pytest.fixture
def long_run(request):
    return request.config.getoption("--long")


def line(ip="1.2.3.4", when="07/Dec/2026:03:51:45 +0000", request="GET / HTTP/1.1",
         status="200", size="612", refer="-", agent="curl/7.1"):
    """One combined-format log line (without line end)."""
    return f'{ip} - - [{when}] "{request}" {status} {size} "{refer}" "{agent}"'


@pytest.fixture
def write_log(tmp_path):
    """Writes lines to a log file and returns its path."""
    def write(lines, name="access.log", newline="\n", encoding="utf-8"):
        p = tmp_path / name
        p.write_bytes(newline.join(lines).encode(encoding) + newline.encode(encoding))
        return str(p)
    return write
