#!/usr/bin/env bash
# Replays every fuzz target's inputs (the kept ones and those the runs gathered) once through a
# build of the module with AddressSanitizer and UndefinedBehaviorSanitizer:
#   fuzz/replay_sanitized.sh [TARGET...]
# Environment: PYTHON (default: python) with atheris and IPy; FUZZ_WORK as for run_all.sh;
# SANITIZED_MODULE, a folder holding such a build (default: built into build/fuzz-sanitize).
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(scans list_files address_set parse_time)
python="$(command -v "${PYTHON:-python}")"
work="${FUZZ_WORK:-$root/fuzz}"
module="${SANITIZED_MODULE:-}"
if [ -z "$module" ]; then
    module="$root/build/fuzz-sanitize"
    cmake -S "$root" -B "$module" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACCESSLOG_SANITIZE=ON \
        -DPython_EXECUTABLE="$python" >/dev/null && cmake --build "$module" -j 2 >/dev/null || exit 2
fi
asan="$(g++ -print-file-name=libasan.so)"
ubsan="$(g++ -print-file-name=libubsan.so)"
status=0
for t in "${targets[@]}"; do
    mkdir -p "$work/corpus/$t" "$work/artifacts"
    log="$work/artifacts/$t.sanitized.log"
    env LD_PRELOAD="$asan $ubsan" PYTHONMALLOC=malloc PYTHONPATH="$module${PYTHONPATH:+:$PYTHONPATH}" \
        ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$python" "$root/fuzz/fuzz_$t.py" -runs=0 -timeout=120 -rss_limit_mb=8192 \
        -artifact_prefix="$work/artifacts/$t-sanitized-" "$work/corpus/$t" "$root/tests/fuzz_corpus/$t" \
        >"$log" 2>&1
    rc=$?
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
    if [ $rc -eq 0 ] && ! grep -q "ERROR: AddressSanitizer\|runtime error:" "$log"; then
        echo "sanitized replay $t: ${runs:-?} inputs, clean"
    else
        status=1
        echo "sanitized replay $t: FAILED (exit $rc); log: $log"
        grep -A30 "ERROR: AddressSanitizer\|runtime error:\|Uncaught Python exception" "$log" | head -60
    fi
done
exit $status
