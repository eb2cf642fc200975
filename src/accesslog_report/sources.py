"""Sources of log lines for the report: a log file, a gzip-compressed log, or
standard input.

A plain log file is handed to ``AccessLog`` by its path, so the module reads it
itself. Standard input and compressed logs are handed over as an iterable of
text lines (``AccessLog(name, files=lines)``). Both ways decode the same way
the module's own ``open`` does: the interpreter's default text encoding,
strict, universal newlines (``\\r\\n`` and a lone ``\\r`` end a line too).
The encoding is taken to be ASCII-compatible, as locale encodings are: line
ends are found in the bytes.
"""
from __future__ import annotations

import codecs
import gzip
import locale
import os
import sys
from typing import BinaryIO, Iterator, Optional

BLOCK = 1 << 20


class SourceError(Exception):
    """A log that cannot be read; the message is meant for people."""


def default_encoding() -> str:
    """The encoding the built-in ``open`` uses when none is given."""
    if sys.flags.utf8_mode:
        return "utf-8"
    return locale.getpreferredencoding(False)


def _describe(err: OSError) -> str:
    return err.strerror or str(err)


class LineReader:
    """Iterates the text lines of a binary stream, counting them.

    ``count`` is the number of lines handed out so far; while the iteration
    raises ``UnicodeDecodeError`` for a line, that line is number ``count + 1``.
    """

    def __init__(self, stream: BinaryIO, encoding: Optional[str] = None):
        self.stream = stream
        self.encoding = encoding or default_encoding()
        self.count = 0

    def __iter__(self) -> Iterator[str]:
        decode = codecs.getdecoder(self.encoding)
        for raw in self.stream:
            if b"\r" in raw:
                # Universal newlines, as text mode reads them: \r\n and a lone
                # \r end lines too. Cut before decoding, so that a line that
                # does not decode is told apart from the lines before it.
                parts = raw.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n")
                for part in parts[:-1]:
                    text = decode(part, "strict")[0]
                    self.count += 1
                    yield text + "\n"
                if parts[-1]:
                    text = decode(parts[-1], "strict")[0]
                    self.count += 1
                    yield text
            else:
                text = decode(raw, "strict")[0]
                self.count += 1
                yield text


def count_lines(path: str, limit: Optional[int] = None) -> int:
    """Number of lines in the first ``limit`` bytes of a file (all when None),
    counted as text mode counts them: ``\\n``, ``\\r\\n`` and a lone ``\\r``
    each end a line, and a last line without an end counts too."""
    lines = 0
    prev_cr = False
    last = b""
    remaining = limit
    with open(path, "rb") as f:
        while remaining is None or remaining > 0:
            block = f.read(BLOCK if remaining is None else min(BLOCK, remaining))
            if not block:
                break
            if remaining is not None:
                remaining -= len(block)
            lines += block.count(b"\n")
            if prev_cr and block[:1] == b"\n":
                lines -= 1  # the \r that ended the previous block and this \n are one end
            if b"\r" in block:  # rare: count the lone \r line ends
                lines += block.count(b"\r") - block.count(b"\r\n")
            prev_cr = block[-1:] == b"\r"
            last = block[-1:]
    if last and last not in (b"\n", b"\r"):
        lines += 1
    return lines


def first_undecodable_line(path: str, encoding: Optional[str] = None) -> Optional[int]:
    """Line number (from 1) of the first line of a file that does not decode,
    or None when every line decodes."""
    with open(path, "rb") as f:
        reader = LineReader(f, encoding)
        try:
            for _ in reader:
                pass
        except UnicodeDecodeError:
            return reader.count + 1
    return None


def check_readable(path: str) -> None:
    """Raises SourceError when ``path`` is not a readable file."""
    if os.path.isdir(path):
        raise SourceError(f"{path}: is a directory")
    try:
        with open(path, "rb"):
            pass
    except OSError as err:
        raise SourceError(f"{path}: cannot open: {_describe(err)}") from None


def open_gzip(path: str) -> LineReader:
    """A line reader over a gzip-compressed log; the header is checked now."""
    check_readable(path)
    raw = open(path, "rb")
    try:
        stream = gzip.GzipFile(fileobj=raw, mode="rb")
        stream.peek(1)  # reads and checks the header
    except (OSError, EOFError) as err:
        raw.close()
        raise SourceError(f"{path}: not a readable gzip file ({err})") from None
    return LineReader(stream)


def open_stdin() -> LineReader:
    return LineReader(sys.stdin.buffer)
