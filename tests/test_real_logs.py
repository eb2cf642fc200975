"""Logs written by real servers: the logs in the shared data folder, the shipped
sample log and its maker, which drives a real nginx on 127.0.0.1 and [::1]
(IPv6 clients as nginx writes them), through the scans, the ranking and the
per-path search."""
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import accesslog
import reference_scan
from conftest import DATA
from reference_scan import snapshot

MAKER = Path(__file__).resolve().parents[1] / "tools" / "make_sample.py"
SAMPLE = MAKER.parents[1] / "src" / "accesslog_report" / "data" / "sample_access.log"
IPV6_CLIENTS = {"::1", "2001:db8::bdb7", "2001:db8::8df7", "2001:db8::7",
                "2001:db8:85a3::8a2e:370:7334", "::ffff:192.0.2.7"}


def check_log(path):
    """Both scans equal their plain statement; IPv6 clients are whole keys; the
    marking ranks every address; an IPv6 search key keeps that client's lines."""
    records = accesslog.AccessLog(str(path)).ngx()
    twin = accesslog.AccessLog(str(path))
    assert snapshot(records) == snapshot(reference_scan.ngx(twin.file, twin.p, {}))
    assert IPV6_CLIENTS <= set(records)
    assert not {ip for ip in records if ip and ":" not in ip and ip.count(".") != 3}  # no tails
    log = accesslog.AccessLog(str(path))
    log.ngx()
    ranked = log.sort("qts", 1)
    assert [ip for ip, _ in ranked] == sorted(records, key=lambda ip: -records[ip]["qts"])
    assert {ip: rec["msg"] for ip, rec in ranked if ":" in ip} == dict.fromkeys(
        [ip for ip in records if ":" in ip], "")
    for key in ("2001:db8::bdb7", "::1"):
        paths = accesslog.AccessLog(str(path)).ngx_path(key)
        twin = accesslog.AccessLog(str(path))
        assert snapshot(paths) == snapshot(reference_scan.ngx_path(twin.file, twin.p, {}, key))
        assert {ip for rec in paths.values() for ip in rec["ips"]} == {key}
        assert sum(rec["qts"] for rec in paths.values()) == records[key]["qts"]


DATA_LOGS = sorted(p for p in DATA.rglob("*") if p.is_file() and p.name != "README.md") \
    if DATA.is_dir() else []


@pytest.mark.skipif(not DATA_LOGS, reason="shared log data not present")
@pytest.mark.parametrize("path", DATA_LOGS, ids=lambda p: p.name)
@pytest.mark.parametrize("scan", ["ngx", "ngx_path"])
def test_shared_logs_scan_as_the_plain_statement(path, scan):
    ours, twin = accesslog.AccessLog(str(path)), accesslog.AccessLog(str(path))
    got = getattr(ours, scan)()
    assert got
    assert snapshot(got) == snapshot(getattr(reference_scan, scan)(twin.file, twin.p, {}))


def test_shipped_sample_holds_ipv6_clients(lists):
    check_log(SAMPLE)


@pytest.mark.skipif(not (shutil.which("nginx") or Path("/usr/sbin/nginx").exists()),
                    reason="nginx is not installed")
def test_sample_maker_with_a_real_nginx(lists, tmp_path):
    out = tmp_path / "sample.log"
    proc = subprocess.run([sys.executable, str(MAKER), "--out", str(out), "--requests", "3000",
                           "--seconds", "2"], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    check_log(out)
