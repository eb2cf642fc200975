"""Fuzz target: Raw bytes as a list file through readTxt, readIpTxt and readIpListTxt.

    python fuzz/fuzz_list_files.py -max_total_time=60 fuzz/corpus/list_files tests/fuzz_corpus/list_files
"""
from _target import main

if __name__ == "__main__":
    main("run_list_file")
