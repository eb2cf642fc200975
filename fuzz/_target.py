"""Common start of the fuzz targets: atheris, the shared checks, a scratch directory.

atheris's libFuzzer is loaded with its symbols global before the module is imported, so that
a module built with coverage instrumentation (see run_all.sh) finds its entry points and its
coverage guides the fuzzing beside that of the checks; with the ordinary build the checks'
coverage alone guides it.
"""
import atexit
import ctypes
import glob
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import atheris  # noqa: E402


def _libfuzzer_global():
    """Loads atheris's own libFuzzer with its symbols visible to later modules; True if done."""
    for path in glob.glob(os.path.join(os.path.dirname(atheris.__file__), "core_with_libfuzzer*.so")):
        ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_GLOBAL)
        return True
    return False


def main(name):
    """Runs the check `fuzz_checks.<name>` under libFuzzer with the command line's options."""
    scratch = tempfile.mkdtemp(prefix="accesslog-fuzz-")
    atexit.register(shutil.rmtree, scratch, True)
    run = []

    def check(data):
        run[0](data, scratch)
    internal = _libfuzzer_global()
    atheris.Setup(sys.argv, check, **({"internal_libfuzzer": True} if internal else {}))
    with atheris.instrument_imports(include=["fuzz_checks", "reference_scan"]):
        import fuzz_checks
    run.append(getattr(fuzz_checks, name))
    atheris.Fuzz()
