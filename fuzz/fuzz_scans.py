"""Fuzz target: Raw bytes as a log file and as lists of lines through both scans and both rankings, compared with the plain scans (host re and time.strptime).

    python fuzz/fuzz_scans.py -max_total_time=60 fuzz/corpus/scans tests/fuzz_corpus/scans
"""
from _target import main

if __name__ == "__main__":
    main("run_scans")
