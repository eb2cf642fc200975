"""LeakSanitizer's check made while the interpreter is still whole.

tools/sanitize.sh copies this file into its own environment, with a .pth file
that imports it when an interpreter of that environment starts. It does
nothing unless SANITIZE_LEAKS_BEFORE_SHUTDOWN=1 (the script sets it, with the
check at exit turned off, for 3.12 and later).

From 3.12 on the interpreter keeps every interned text for the life of the
process and, at shutdown, lets go of its table of them without freeing the
texts. The check at exit then reports each of them from wherever the text was
made (a split, a concatenation, the parser, ...): no suppression by function
can tell those apart from a text the module lost. This check runs instead as
the last exit handler, before the interpreter tears anything down: all that it
keeps is still reachable from its own tables, and memory that nothing points
to was lost. Reports go where the runtime's log_path says; a process whose
check reports anything exits with status 1, as it would after the check at
exit.
"""
import atexit
import os


def _check():
    import ctypes
    import sys

    try:
        check = ctypes.CDLL(None).__lsan_do_recoverable_leak_check
    except AttributeError:  # not running under the sanitizer runtime
        return
    if check():
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except Exception:
                pass
        os._exit(1)


if os.environ.get("SANITIZE_LEAKS_BEFORE_SHUTDOWN") == "1":
    # Registered at start-up: it runs after the exit handlers registered later.
    atexit.register(_check)
