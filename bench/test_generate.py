"""The benchmark's log generator, its plain Python baseline and its runner.

The generator must write lines that the line pattern reads as ordinary nginx
lines, odd lines that it does not match, and the same log for the same seed;
the baseline must do exactly the per-line work of the two scans, or the
benchmark's ratios compare different work.

Run with `python -m pytest bench/` (the product's suite, `python -m pytest`,
collects tests/ only).
"""

import json
import pathlib
import subprocess
import sys

import pytest

import accesslog

BENCH = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

import baseline  # noqa: E402
import generate  # noqa: E402

MONTHS = set(generate.MONTHS)


@pytest.fixture(scope="module")
def pattern():
    return accesslog.AccessLog(files=["x"]).p


def test_same_seed_same_log_other_seed_other_log():
    first = list(generate.generate_lines(3000, seed=7))
    assert first == list(generate.generate_lines(3000, seed=7))
    assert first != list(generate.generate_lines(3000, seed=8))


def test_ordinary_lines_are_read_as_nginx_lines(pattern):
    lines = list(generate.generate_lines(20000, seed=3))
    assert len(lines) == 20000
    times = []
    addresses, paths, methods, statuses = set(), set(), set(), set()
    for line in lines:
        assert line.endswith("\n") and line.count("\n") == 1 and line.isascii()
        m = pattern.search(line)
        assert m is not None, line
        g = m.groupdict()
        assert m.start() == 0 and g["month"] in MONTHS
        assert 100 <= int(g["status"]) <= 599
        addresses.add(g["ip"])
        methods.add(g["method"])
        statuses.add(g["status"][0])
        paths.add((g["request"] or "/").split("?")[0])
        times.append(accesslog.parse_time(g["date"], g["month"], g["year"], g["day_time"]))
    assert times == sorted(times)
    assert len(set(times)) < len(times) / 5  # many lines share a second
    assert 1000 < len(addresses) < 5000
    assert {"GET", "POST", "HEAD"} <= methods
    assert statuses == {"2", "3", "4", "5"}
    assert len(paths) > 1000
    assert 210 < sum(map(len, lines)) / len(lines) < 245


def test_odd_lines_replace_ordinary_ones_and_never_match(pattern):
    clean = list(generate.generate_lines(4000, seed=2))
    odd = list(generate.generate_lines(4000, seed=2, odd_share=0.1, odd_min=20, odd_max=80))
    assert len(odd) == len(clean)
    changed = [(a, b) for a, b in zip(clean, odd) if a != b]
    assert 280 < len(changed) < 520
    for before, after in changed:
        assert generate.is_odd_line(after) and not generate.is_odd_line(before)
        assert after.split('"', 1)[0] == before.split('"', 1)[0]  # same address and time
        assert pattern.search(after) is None
        target = after.split('"', 2)[1].split(" ")[1]
        assert 20 <= len(target) <= 80
    assert sum(generate.is_odd_line(line) for line in odd) == len(changed)


def test_odd_line_lengths_follow_the_options():
    odd = [line for line in generate.generate_lines(3000, seed=4, odd_share=0.2) if generate.is_odd_line(line)]
    targets = [len(line.split('"', 2)[1].split(" ")[1]) for line in odd]
    assert min(targets) >= 2048 and max(targets) <= 8192
    assert any(line.endswith(' ""\n') for line in odd)
    assert any(not line.endswith(' ""\n') for line in odd)


@pytest.mark.parametrize("options", [dict(odd_share=-0.1), dict(odd_share=1.5), dict(odd_min=0),
                                     dict(odd_min=500, odd_max=100)])
def test_bad_options_are_refused(options):
    with pytest.raises(ValueError):
        list(generate.generate_lines(10, **options))


def test_write_log_writes_the_generated_lines(tmp_path):
    path = tmp_path / "gen.log"
    info = generate.write_log(str(path), 1000, seed=5, odd_share=0.05, odd_min=30, odd_max=60)
    text = path.read_text()
    assert text == "".join(generate.generate_lines(1000, seed=5, odd_share=0.05, odd_min=30, odd_max=60))
    assert info["lines"] == 1000 and info["bytes"] == len(text)
    assert info["odd_lines"] == sum(generate.is_odd_line(line) for line in text.splitlines(True)) > 0


@pytest.mark.parametrize("which", ["ngx", "ngx_path"])
def test_baseline_does_the_work_of_the_scan(tmp_path, which, pattern):
    path = tmp_path / "gen.log"
    generate.write_log(str(path), 4000, seed=6, odd_share=0.02, odd_min=30, odd_max=80)
    expected = getattr(accesslog.AccessLog(str(path)), which)()
    got = baseline.scan_file(str(path), which)
    assert list(got.items()) == list(expected.items())
    assert all(list(got[k].items()) == list(expected[k].items()) for k in got)


def test_runner_end_to_end_on_small_logs(tmp_path):
    out = tmp_path / "results.json"
    cmd = [sys.executable, str(BENCH / "run.py"), "--lines", "3000", "--long-factor", "2", "--odd-min", "30",
           "--odd-max", "80", "--repeat", "1", "--odd-sample", "20", "--line-budget", "1", "--apache",
           "", "--logs", str(tmp_path / "logs"), "--json", str(out)]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert "Scan speed, clean log (3,000 lines" in proc.stdout
    res = json.loads(out.read_text())
    for which in ("ngx", "ngx_path"):
        assert res["clean"][which]["same_records"] is True
        assert res["clean"][which]["module"]["records"] > 100
        odd = res["odd"][which]
        assert odd["module"]["extrapolated"] is False and odd["baseline"]["extrapolated"] is False
        assert odd["module"]["digest"] == odd["baseline"]["digest"]
        # A longer log can only add records.
        assert res["long"][which]["records"] >= res["clean"][which]["module"]["records"]
    assert res["odd_lines"]["module"]["measured"] == 20
    assert res["odd_lines"]["baseline"]["offered"] == 19  # the longest odd line is the module's alone
    assert res["logs"]["clean"]["lines"] == 3000
    assert res["apache"] is None
