"""Fuzz target: Date fields through parse_time, compared with time.strptime/strftime.

    python fuzz/fuzz_parse_time.py -max_total_time=60 fuzz/corpus/parse_time tests/fuzz_corpus/parse_time
"""
from _target import main

if __name__ == "__main__":
    main("run_parse_time")
