#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into a
# virtual environment of its own and runs the test suite against that build.
#   tools/sanitize.sh [pytest arguments...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="${SANITIZE_VENV:-$root/build/sanitize-venv}"
python -m venv --system-site-packages "$venv"
"$venv/bin/pip" install -q --no-build-isolation \
    -Ccmake.define.ACCESSLOG_SANITIZE=ON -Cbuild-dir="$root/build/sanitize" "$root"
asan="$(g++ -print-file-name=libasan.so)"
ubsan="$(g++ -print-file-name=libubsan.so)"
export LD_PRELOAD="$asan $ubsan"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$root"
"$venv/bin/python" -m pytest -p no:cacheprovider "$@"
