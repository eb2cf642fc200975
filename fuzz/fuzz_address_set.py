"""Fuzz target: Entries and keys through the address set cIP, compared with a plain model.

    python fuzz/fuzz_address_set.py -max_total_time=60 fuzz/corpus/address_set tests/fuzz_corpus/address_set
"""
from _target import main

if __name__ == "__main__":
    main("run_address_set")
