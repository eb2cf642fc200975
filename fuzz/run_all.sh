#!/usr/bin/env bash
# Runs every fuzz target for a bounded time and prints one summary line per target.
#   fuzz/run_all.sh [SECONDS_PER_TARGET [TARGET...]]     (default: 30 s, all targets)
# Environment:
#   PYTHON        the interpreter with the module, atheris and IPy installed (default: python)
#   FUZZ_MODULE   a folder holding a build of the module with coverage instrumentation
#                 (fuzz/build_coverage.sh makes one); put first on the module search path
#   FUZZ_WORK     where the growing corpora and the failing inputs go (default: fuzz/)
#   FUZZ_FLAGS    further libFuzzer options, e.g. -use_value_profile=1
# Each target reads its kept inputs from tests/fuzz_corpus/<target>/ and adds what it finds to
# $FUZZ_WORK/corpus/<target>/; a failing input is written to $FUZZ_WORK/artifacts/. The exit
# status is non-zero when any target found a failure.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-30}"
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(scans list_files address_set parse_time)
python="${PYTHON:-python}"
work="${FUZZ_WORK:-$root/fuzz}"
if [ -n "${FUZZ_MODULE:-}" ]; then
    export PYTHONPATH="$FUZZ_MODULE${PYTHONPATH:+:$PYTHONPATH}"
fi
if ! "$python" -c "import atheris" 2>/dev/null; then
    echo "run_all.sh: atheris is not installed for $python (pip install atheris)" >&2
    exit 2
fi
declare -A max_len=([scans]=4096 [list_files]=2048 [address_set]=1024 [parse_time]=128)
status=0
for t in "${targets[@]}"; do
    mkdir -p "$work/corpus/$t" "$work/artifacts"
    log="$work/artifacts/$t.log"
    start=$(date +%s)
    "$python" "$root/fuzz/fuzz_$t.py" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
        -max_len="${max_len[$t]}" -dict="$root/fuzz/$t.dict" -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/$t-" ${FUZZ_FLAGS:-} "$work/corpus/$t" "$root/tests/fuzz_corpus/$t" \
        >"$log" 2>&1
    rc=$?
    took=$(( $(date +%s) - start ))
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    corpus=$(find "$work/corpus/$t" -type f | wc -l)
    if [ $rc -eq 0 ]; then
        echo "fuzz $t: ${execs:-?} executions in ${took} s, corpus $corpus inputs, no failure"
    else
        status=1
        echo "fuzz $t: FAILED after ${execs:-?} executions in ${took} s (exit $rc); log: $log"
        grep -A30 "Uncaught Python exception\|ERROR: libFuzzer\|==ERROR" "$log" | head -60
    fi
done
exit $status
