"""Sources of log lines for the report: log files (plain or gzip-compressed,
recognised by their first bytes), FIFOs and other paths that are not regular
files, standard input, and rotated sets of them.

Each source is read once. A plain regular file is handed to ``AccessLog`` by
its path, so the module opens and reads it itself; anything else is handed
over as a text stream over the bytes (``AccessLog(name, files=stream)``),
which the module reads in blocks as it reads a file it opened. Both decode as
the module's own ``open`` does: the interpreter's default text encoding,
strict, universal newlines. Compressed logs are decompressed by ISA-L on a
thread of its own, overlapped with the scan (by zlib-ng where ISA-L is not
built, as on processors other than x86-64 and ARM64; by the interpreter's gzip
module when neither is installed). bench/sources.py compares them.
"""
from __future__ import annotations

import gzip
import io
import locale
import os
import re
import stat
import sys
import zlib
from dataclasses import dataclass, field
from typing import BinaryIO, List, Optional, Sequence, TextIO, Tuple

# The fastest gzip reader that decompresses on a thread of its own, and what it
# raises for damaged data.
try:
    from isal import igzip_threaded as threaded_gzip
    from isal.isal_zlib import error as _threaded_error
except ImportError:
    try:
        from zlib_ng import gzip_ng_threaded as threaded_gzip
        from zlib_ng.zlib_ng import error as _threaded_error
    except ImportError:  # the interpreter's decompressor instead
        threaded_gzip = _threaded_error = None

GZIP_MAGIC = b"\x1f\x8b"
STDIN = "-"
# What a damaged or truncated compressed stream raises while it is read.
DAMAGE = (EOFError, zlib.error, gzip.BadGzipFile) + ((_threaded_error,) if _threaded_error else ())


class SourceError(Exception):
    """A log that cannot be read; the message is meant for people."""


def default_encoding() -> str:
    """The encoding the built-in ``open`` uses when none is given."""
    if sys.flags.utf8_mode:
        return "utf-8"
    return locale.getpreferredencoding(False)


def _describe(err: OSError) -> str:
    return err.strerror or str(err)


@dataclass
class Source:
    """One log, opened: what to hand to ``AccessLog`` and what to say about it."""
    name: str                    # as named on the command line ("<stdin>" for standard input)
    path: Optional[str]          # the path the module opens itself, or None
    stream: Optional[TextIO]     # the text stream the module reads, or None
    compressed: bool = False
    _closers: List = field(default_factory=list)

    def close(self) -> None:
        for close in reversed(self._closers):
            close()
        self._closers.clear()


def stdin_has_data() -> bool:
    """Standard input is a pipe, a FIFO, a socket or a regular file (something
    was piped or redirected in), not a terminal, /dev/null or closed."""
    try:
        mode = os.fstat(sys.stdin.fileno()).st_mode
    except (AttributeError, OSError, ValueError):
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode) or stat.S_ISREG(mode)


def open_source(name: str) -> Source:
    """Opens one log named on the command line ("-": standard input)."""
    if name == STDIN:
        binary = sys.stdin.buffer
        source = Source("<stdin>", None, None)
    else:
        if os.path.isdir(name):
            raise SourceError(f"{name}: is a directory")
        try:
            binary = open(name, "rb")
            st = os.fstat(binary.fileno())
        except OSError as err:
            raise SourceError(f"{name}: cannot open: {_describe(err)}") from None
        source = Source(name, None, None, _closers=[binary.close])
        regular = stat.S_ISREG(st.st_mode)
    try:
        magic = binary.peek(2)[:2]
    except OSError as err:
        source.close()
        raise SourceError(f"{name}: read error: {_describe(err)}") from None
    if magic == GZIP_MAGIC:
        binary = _gzip_reader(binary)
        source.compressed = True
        source._closers.append(binary.close)
    elif name != STDIN and regular:
        # The module opens it itself (and keeps its cyclic collector off meanwhile).
        source.close()
        source.path = name
        return source
    text = io.TextIOWrapper(binary, encoding=default_encoding(), errors="strict")
    # (Standard input stays open when the report is done with it.)
    source._closers.append(text.detach if name == STDIN and not source.compressed else text.close)
    source.stream = text
    return source


def _gzip_reader(binary: BinaryIO) -> BinaryIO:
    """The decompressed bytes of a gzip stream (every member of it)."""
    if threaded_gzip is not None:
        # Decompressed on one thread of its own, a block ahead of the scan.
        return threaded_gzip.open(binary, "rb", threads=1)
    return io.BufferedReader(gzip.GzipFile(fileobj=binary, mode="rb"), 1 << 20)


_ROTATION = re.compile(r"\.(\d+)(?:\.gz)?$")


def rotation_number(name: str) -> int:
    """0 for the log being written (access.log), n for its n-th rotation
    (access.log.n, access.log.n.gz)."""
    m = _ROTATION.search(os.path.basename(name))
    return int(m.group(1)) if m else 0


def oldest_first(names: Sequence[str]) -> List[str]:
    """A set of logs in the order their lines were written: the highest
    rotation number first, then by modification time (standard input last)."""
    def key(name: str) -> Tuple[int, int, float, str]:
        if name == STDIN:
            return (1, 0, 0.0, "")
        try:
            mtime = os.stat(name).st_mtime
        except OSError:
            mtime = 0.0
        return (0, -rotation_number(name), mtime, name)
    return sorted(names, key=key)
