#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into a
# virtual environment of its own and runs the test suite against that build.
#   tools/sanitize.sh [pytest arguments...]
#   SANITIZE_LEAKS=0 tools/sanitize.sh ...   (without leak detection)
#   SANITIZE_PYTHON=python3.12 tools/sanitize.sh ...   (another interpreter;
#                                             the default is `python`)
# The interpreter must come with its symbols and line information: the leak
# suppressions (tools/lsan.supp) name the interpreter's own functions, and a
# report whose frames cannot be named can neither be suppressed nor told apart
# from one of the module's. The script checks this first and refuses to run
# with an interpreter whose frames it cannot name (a stripped distribution
# build, say), and with one that leaks on its own (`python -c pass`) beyond
# what the suppressions cover.
# The sanitizers' reports go to build/sanitize-logs/ (the test runner would
# swallow them otherwise) and are printed at the end; any report fails the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
python="${SANITIZE_PYTHON:-python}"
logs="$root/build/sanitize-logs"
asan="$(g++ -print-file-name=libasan.so)"
ubsan="$(g++ -print-file-name=libubsan.so)"

exe="$("$python" -c 'import os, sys; print(os.path.realpath(sys.executable))')"
# The runtime prints the stack of a call made from a command; a symbolised
# interpreter names its own internal (static) functions there, with their
# source lines. Exported names alone do not count: a stripped build has them.
probe="$(LD_PRELOAD="$asan" ASAN_OPTIONS=detect_leaks=0 "$python" -c \
    'import ctypes; ctypes.CDLL(None).__sanitizer_print_stack_trace()' 2>&1 || true)"
if ! grep -q ' in pymain_run_python .*Modules/main\.c:[0-9]' <<<"$probe"; then
    echo "tools/sanitize.sh: refusing to run: the frames of $exe cannot be symbolised" >&2
    echo "  (no symbol table or line information for its internal functions; a call" >&2
    echo "  from a command shows this stack:)" >&2
    grep ' #' <<<"$probe" | head -n 12 | sed 's/^/  /' >&2 || true
    echo "  Leak reports from it could be neither suppressed by function name nor told" >&2
    echo "  apart from the module's own. Use an interpreter built with debug information" >&2
    echo "  (SANITIZE_PYTHON=/path/to/python), or install this one's debug symbols." >&2
    exit 2
fi
read -r tag minor < <("$python" -c 'import sys; print(sys.implementation.cache_tag, sys.version_info[1])')
echo "sanitizer build for $exe ($tag)"

# One environment and one build tree per interpreter version.
venv="${SANITIZE_VENV:-$root/build/sanitize-venv-$tag}"
"$python" -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
# setuptools: dependencies (IPy, qqwry-py3) are source distributions built
# without isolation; from 70.1 on it makes wheels without the `wheel` package
# (an older one, as 3.10's environment has, fails to). selenium and Jinja2: the
# page tests run here too (the browser without the sanitizer runtime, the
# command that writes the page with it).
"$venv/bin/pip" install -q "scikit-build-core>=0.9" "pytest>=7" "hypothesis>=6" "setuptools>=70.1" \
    "selenium>=4.11" "Jinja2>=3.0"
"$venv/bin/pip" install -q --no-build-isolation \
    -Ccmake.define.ACCESSLOG_SANITIZE=ON -Cbuild-dir="$root/build/sanitize-$tag" "$root"
# The leak check made before shutdown (see the file), for every interpreter
# of this environment, the test process and the ones the tests start alike.
site="$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
cp "$root/tools/leak_check_before_shutdown.py" "$site/_leak_check_before_shutdown.py"
echo "import _leak_check_before_shutdown" >"$site/_leak_check_before_shutdown.pth"
rm -rf "$logs" && mkdir -p "$logs"
export LD_PRELOAD="$asan $ubsan"
export PYTHONMALLOC=malloc
# SANITIZE_LEAKS=0 turns LeakSanitizer off (AddressSanitizer and UBSan stay on).
leaks="${SANITIZE_LEAKS:-1}"
at_exit=""
# From 3.12 on the interpreter drops its interned texts at shutdown without
# freeing them, and a report of one names wherever the text was made: the
# check is made before shutdown instead, as the last exit handler, while the
# interpreter still holds them (tools/leak_check_before_shutdown.py). Up to
# 3.11 the check at exit stays: it also sees what is lost during shutdown.
if [ "$leaks" != 0 ] && [ "$minor" -ge 12 ]; then
    at_exit=":leak_check_at_exit=0"
    export SANITIZE_LEAKS_BEFORE_SHUTDOWN=1
fi
export ASAN_OPTIONS="detect_leaks=$leaks:halt_on_error=1:detect_stack_use_after_return=0$at_exit"
export LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The interpreter alone, without the module: what it reports is the
# interpreter's own, not covered by the suppressions, and would fail (or
# hide in) every run for a reason that is not the module's.
if [ "$leaks" != 0 ] && ! own="$("$venv/bin/python" -c pass 2>&1)"; then
    echo "tools/sanitize.sh: refusing to run: $exe leaks on its own (python -c pass):" >&2
    grep -E 'leak of|#[0-9] |SUMMARY' <<<"$own" | head -n 20 | sed 's/^/  /' >&2 || true
    echo "  The suppressions (tools/lsan.supp) do not cover this interpreter." >&2
    exit 2
fi
export ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$logs/asan"
export UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$logs/ubsan"
cd "$root"
status=0
"$venv/bin/python" -m pytest -p no:cacheprovider "$@" &
tests=$!
wait "$tests" || status=$?
echo "tests under the sanitizers: exit status $status"
# Reports are per process. Every report of the test process counts: what is
# left after the suppressions is not the interpreter's, even when the stack
# is cut short before it reaches a frame of the module (the fast unwinder
# stops in interpreter code built without frame pointers). The preloaded
# runtime also watches the programs the tests start (git, nm, pip, ...):
# their reports count when they involve the module; the others are listed by
# name with their summary.
ours=0
for report in "$logs"/*; do
    [ -e "$report" ] || continue
    if [[ "$report" == */asan."$tests" || "$report" == */ubsan."$tests" ]] ||
        grep -q "accesslog" "$report"; then
        cat "$report" >&2
        ours=$((ours + 1))
    else
        echo "report not involving the module, not counted: $(basename "$report"):" \
            "$(grep -m1 '^SUMMARY' "$report" || echo 'no summary')" >&2
    fi
done
if [ "$ours" -gt 0 ]; then
    echo "sanitizers: $ours report(s) of the test process or involving the module" >&2
    [ "$status" -ne 0 ] || status=1
else
    echo "sanitizers: no reports of the test process or involving the module"
fi
exit "$status"
