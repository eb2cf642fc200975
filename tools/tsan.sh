#!/usr/bin/env bash
# Builds the module with ThreadSanitizer into a virtual environment of its own
# and runs the tests of the scans that use several threads against that build:
# the split scan, the scans beside other threads of the host and at exit, the
# differential tests of the scans and the line sources.
#   tools/tsan.sh [pytest arguments...]   (default: those test files)
# The interpreter itself is not instrumented: what is checked is the module's
# own memory, read and written by the scan's thread and its workers, with the
# interpreter's lock and the module's mutexes as the synchronisation the
# runtime sees (it intercepts the thread library). Any report fails the run;
# reports go to build/tsan-logs/ and are printed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
python="${SANITIZE_PYTHON:-python}"
logs="$root/build/tsan-logs"
tsan="$(g++ -print-file-name=libtsan.so)"
if [ ! -e "$tsan" ]; then
    echo "tools/tsan.sh: no ThreadSanitizer runtime (libtsan) for g++" >&2
    exit 2
fi
read -r tag < <("$python" -c 'import sys; print(sys.implementation.cache_tag)')
venv="${SANITIZE_VENV:-$root/build/tsan-venv-$tag}"
"$python" -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/pip" install -q "scikit-build-core>=0.9" "pytest>=7" "hypothesis>=6" "setuptools>=70.1"
"$venv/bin/pip" install -q --no-build-isolation \
    -Ccmake.define.ACCESSLOG_SANITIZE_THREAD=ON -Cbuild-dir="$root/build/tsan-$tag" "$root"
# A check that the runtime sees the module's code: a build without the
# instrumentation would pass every test and report nothing.
# (Found without importing it: without the runtime preloaded it cannot load.)
module="$(find "$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')" \
    -maxdepth 1 -name 'accesslog*.so' | head -n 1)"
if [ -z "$module" ] || ! nm -D "$module" | grep -q __tsan_func_entry; then
    echo "tools/tsan.sh: the module in $venv is not built with ThreadSanitizer" >&2
    exit 2
fi
rm -rf "$logs" && mkdir -p "$logs"
cd "$root"
if [ "$#" -eq 0 ]; then
    set -- -q tests/test_split_scan.py tests/test_threads_and_exit.py tests/test_scans_differential.py \
        tests/test_report_line_sources.py
fi
status=0
LD_PRELOAD="$tsan" TSAN_OPTIONS="log_path=$logs/tsan:halt_on_error=0" \
    "$venv/bin/python" -m pytest -p no:cacheprovider "$@" || status=$?
echo "tests under ThreadSanitizer: exit status $status"
reports=0
for report in "$logs"/*; do
    [ -e "$report" ] || continue
    cat "$report" >&2
    reports=$((reports + 1))
done
if [ "$reports" -gt 0 ]; then
    echo "ThreadSanitizer: $reports report(s)" >&2
    [ "$status" -ne 0 ] || status=1
else
    echo "ThreadSanitizer: no reports"
fi
exit "$status"
