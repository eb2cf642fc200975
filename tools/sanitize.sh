#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into a
# virtual environment of its own and runs the test suite against that build.
#   tools/sanitize.sh [pytest arguments...]
#   SANITIZE_LEAKS=0 tools/sanitize.sh ...   (without leak detection)
# The sanitizers' reports go to build/sanitize-logs/ (the test runner would
# swallow them otherwise) and are printed at the end; any report fails the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="${SANITIZE_VENV:-$root/build/sanitize-venv}"
logs="$root/build/sanitize-logs"
python -m venv --system-site-packages "$venv"
"$venv/bin/pip" install -q "scikit-build-core>=0.9" "pytest>=7" "hypothesis>=6"
"$venv/bin/pip" install -q --no-build-isolation \
    -Ccmake.define.ACCESSLOG_SANITIZE=ON -Cbuild-dir="$root/build/sanitize" "$root"
rm -rf "$logs" && mkdir -p "$logs"
asan="$(g++ -print-file-name=libasan.so)"
ubsan="$(g++ -print-file-name=libubsan.so)"
export LD_PRELOAD="$asan $ubsan"
export PYTHONMALLOC=malloc
# SANITIZE_LEAKS=0 turns LeakSanitizer off (AddressSanitizer and UBSan stay on).
export ASAN_OPTIONS="detect_leaks=${SANITIZE_LEAKS:-1}:halt_on_error=1:detect_stack_use_after_return=0:log_path=$logs/asan"
export LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
cd "$root"
status=0
"$venv/bin/python" -m pytest -p no:cacheprovider "$@" || status=$?
echo "tests under the sanitizers: exit status $status"
# Reports are per process; the preloaded runtime also watches the programs
# the tests start (git, nm, pip, ...): only reports that involve the module
# count, the others are listed by name.
ours=0
for report in "$logs"/*; do
    [ -e "$report" ] || continue
    if grep -q "accesslog" "$report"; then
        cat "$report" >&2
        ours=$((ours + 1))
    else
        echo "report of another program, not counted: $(basename "$report")" >&2
    fi
done
if [ "$ours" -gt 0 ]; then
    echo "sanitizers: $ours report(s) involving the module" >&2
    [ "$status" -ne 0 ] || status=1
else
    echo "sanitizers: no reports involving the module"
fi
exit "$status"
