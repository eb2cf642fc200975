"""The kept fuzz inputs (tests/fuzz_corpus/<target>/) replayed through the fuzz checks.

Each input goes through the same check as in its fuzz target (fuzz/fuzz_<target>.py): the
module's result is compared with the host's own behaviour, and any difference fails.
"""
import pathlib

import pytest

import fuzz_checks

CORPUS = pathlib.Path(__file__).parent / "fuzz_corpus"
CHECKS = {
    "scans": lambda data, tmp: fuzz_checks.run_scans(data, tmp),
    "list_files": lambda data, tmp: fuzz_checks.run_list_file(data, tmp),
    "address_set": lambda data, tmp: fuzz_checks.run_address_set(data),
    "parse_time": lambda data, tmp: fuzz_checks.run_parse_time(data),
}
INPUTS = sorted((target, p) for target in CHECKS for p in (CORPUS / target).iterdir() if p.is_file())


def test_every_target_keeps_seeds():
    for target in CHECKS:
        assert any((CORPUS / target).iterdir()), target


@pytest.mark.parametrize("target, path", INPUTS, ids=[f"{t}/{p.name}" for t, p in INPUTS])
def test_kept_input(target, path, tmp_path):
    CHECKS[target](path.read_bytes(), str(tmp_path))
