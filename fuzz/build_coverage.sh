#!/usr/bin/env bash
# Builds the module with coverage instrumentation for libFuzzer (needs clang++), so that the
# fuzz targets are guided by the module's own branches too:
#   fuzz/build_coverage.sh [BUILD_DIR]      (default: build/fuzz-coverage)
#   FUZZ_MODULE=build/fuzz-coverage fuzz/run_all.sh 300
# PYTHON names the interpreter to build for (default: python).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/fuzz-coverage}"
cxx="${CXX:-$(command -v clang++ || command -v clang++-14 || true)}"
[ -n "$cxx" ] || { echo "build_coverage.sh: clang++ not found" >&2; exit 2; }
python="$(command -v "${PYTHON:-python}")"
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="-fsanitize-coverage=inline-8bit-counters,pc-table,trace-cmp" \
    -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$out" -j 2 >/dev/null
echo "$out"
