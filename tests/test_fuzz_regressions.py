"""Inputs that the fuzz targets (fuzz/) turned up, as ordinary tests.

Each test states the behaviour that the input showed; the input itself is also kept in
tests/fuzz_corpus/ and replayed by test_fuzz_corpus.py.
"""
import pytest

import accesslog
import reference_scan
from conftest import line
from reference_scan import outcome


@pytest.mark.parametrize("scan", ["ngx", "ngx_path"])
def test_line_error_before_an_undecodable_line_in_the_same_block(tmp_path, scan):
    # The scan reads its file line by line as far as decoding goes: a line whose time cannot be
    # parsed raises its ValueError even when a later line of the same read block cannot be
    # decoded. (The host's text-mode reading decodes the whole block first and so raises the
    # UnicodeDecodeError before it hands out the first line.)
    bad_time = line(ip="13.2..4", when="07/Dec/2026:03:55 1:4+0000")
    good = line(ip="10.0.0.1")
    path = tmp_path / "access.log"
    path.write_bytes((bad_time + "\r\n" + good + "\n").encode() + b'5.6.7.8 - - [x] "\xe1"\n')
    ref = getattr(reference_scan, scan)

    log = accesslog.AccessLog(str(path))
    with pytest.raises(ValueError, match="does not match format") as e:
        getattr(log, scan)()
    assert not isinstance(e.value, UnicodeDecodeError)
    expect = {}
    with pytest.raises(ValueError):
        ref([bad_time + "\n", good + "\n"], log.p, expect)
    assert outcome(e.value, log.records) == outcome(e.value, expect)
    assert list(log.records) == (["13.2..4"] if scan == "ngx" else [""])

    host_err, host_records = reference_scan.run(ref, accesslog.AccessLog(str(path)))
    assert isinstance(host_err, UnicodeDecodeError) and host_records == {}
