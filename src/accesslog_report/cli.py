"""accesslog-report: the module's reports on nginx access logs, for people.

    accesslog-report [LOG...] [--by KEY] [--top N] [--search KEY]
    accesslog-report [LOG...] --paths [--search ADDRESS]

Exit status: 0 on success; 1 when the log, the location database or a firewall
list cannot be read or used; 2 for a bad command line (unknown option or key,
invalid search pattern); 3 for an internal error.
"""
from __future__ import annotations

import argparse
import contextlib
import io
import ipaddress
import json
import logging
import os
import re
import shutil
import stat
import struct
import sys
import time
import traceback
from dataclasses import dataclass
from importlib import metadata
from typing import List, Optional, Sequence

from . import render, sources

PROG = "accesslog-report"
KEYS = ("qts", "post", "3xx", "4xx", "5xx", "body_bytes", "lasttime")
KEY_TITLES = {"qts": "hits", "post": "POST requests", "3xx": "3xx answers",
              "4xx": "4xx answers", "5xx": "5xx answers", "body_bytes": "bytes sent",
              "lasttime": "last visit"}
# The IPv4 shape the scans test a search key against.
ADDRESS_SHAPE = re.compile(r"^(?:[0-9]{1,3}\.){3}[0-9]{1,3}$")


def is_address(key: str) -> bool:
    """A client address as the scans take it: the IPv4 shape, or an IPv6
    address by the rules of the interpreter's ipaddress module."""
    if ADDRESS_SHAPE.match(key):
        return True
    if ":" not in key:
        return False
    try:
        ipaddress.IPv6Address(key)
    except ValueError:
        return False
    return True
DEFAULT_TOP = 20


class Failure(Exception):
    """Ends the run with a one-line message and an exit status."""

    def __init__(self, message: str, status: int = 1):
        super().__init__(message)
        self.status = status


class Parser(argparse.ArgumentParser):
    def error(self, message):  # one line, no usage block
        raise Failure(f"{message} (see {PROG} --help)", 2)


def sample_log() -> str:
    """The sample log shipped inside the package."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "sample_access.log")


def version() -> str:
    try:
        return metadata.version("accesslog")
    except metadata.PackageNotFoundError:  # run from a source tree
        return "unknown"


def top_count(text: str) -> int:
    """--top: a whole number, 0 or more."""
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid count {text!r}") from None
    if n < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, not {n}")
    return n


def build_parser() -> Parser:
    p = Parser(
        prog=PROG,
        description="Per-address or per-path report of an nginx access log (combined format), "
                    "made by the accesslog module.",
        epilog="With no LOG, standard input is read when something is piped in, and the "
               "sample log shipped with the package otherwise. "
               "Exit status: 0 success, 1 unreadable log, database or firewall list, "
               "2 bad command line, 3 internal error.")
    p.add_argument("logs", nargs="*", metavar="LOG",
                   help="access logs to read as one report (a rotated set such as "
                        "access.log*: taken oldest first); '-' reads standard input; "
                        "gzip-compressed logs are recognised by their first bytes")
    p.add_argument("--by", metavar="KEY", default="qts", choices=KEYS,
                   help="rank addresses by one of: " + ", ".join(KEYS) + " (default: qts)")
    p.add_argument("--top", metavar="N", type=top_count, default=None,
                   help=f"show the first N rows (default: {DEFAULT_TOP}; 0 shows all; "
                        "with --json every row unless given)")
    p.add_argument("--search", metavar="KEY", default=None,
                   help="per-address report: count only requests whose path starts with KEY "
                        "(when KEY starts with '/') or matches the regular expression KEY; "
                        "per-path report: count only the requests of the client address KEY")
    p.add_argument("--paths", action="store_true",
                   help="per-path report, with the addresses that asked for each path "
                        "more than twice")
    p.add_argument("--lists", action="store_true",
                   help="mark addresses found in the firewall lists (white, black, "
                        "zhizhu = spider list) of the server")
    p.add_argument("--qqwry", metavar="FILE",
                   help="add each address's location from a QQwry database file")
    p.add_argument("--json", action="store_true",
                   help="print what the module returned as JSON instead of tables")
    p.add_argument("--html", metavar="FILE",
                   help="write the report as one HTML page that works offline to FILE ('-': "
                        "standard output) instead of tables: summary, requests over time, "
                        "the addresses and the paths tables")
    p.add_argument("--verbose", action="store_true",
                   help="also show messages that the module prints when it is imported")
    p.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    return p


def import_module(verbose: bool):
    """Imports accesslog, keeping what it prints at import out of the report
    (shown on standard error with --verbose)."""
    captured = io.StringIO()
    try:
        with contextlib.redirect_stdout(captured):
            import accesslog
    except Exception as err:  # the module cannot be used at all
        raise Failure(f"cannot import the accesslog module: {type(err).__name__}: {err}") from None
    finally:
        if verbose and captured.getvalue():
            sys.stderr.write(captured.getvalue())
    return accesslog


def check_arguments(args) -> None:
    if args.logs.count(sources.STDIN) > 1:
        raise Failure("standard input ('-') can be named once", 2)
    if args.paths and args.by != "qts":
        raise Failure("--by applies to the per-address report; the per-path report is ranked "
                      "by hits", 2)
    if args.paths and args.lists:
        raise Failure("--lists applies to the per-address report only", 2)
    if getattr(args, "html", None) is not None and args.json:
        raise Failure("--html and --json are two forms of the report; choose one", 2)
    key = args.search
    if not key:
        return
    if args.paths:
        if not is_address(key):
            raise Failure(f"--search with --paths takes a client address such as 10.0.0.7 or "
                          f"2001:db8::7, not {key!r}", 2)
    elif not key.startswith("/") and not is_address(key):
        try:
            re.compile(key)
        except re.error as err:
            raise Failure(f"invalid search pattern {key!r}: {err}", 2) from None
    elif is_address(key):
        # The per-address scan ignores an address as key; say so rather than
        # pretend it filtered.
        raise Failure(f"--search {key!r} is a client address; the per-address report filters "
                      "by request path (use --paths --search ADDRESS for one client's paths)", 2)


# A location database is read whole into memory, so only a regular file of
# plausible size is read: at least the header, at most this (published
# databases are a few tens of megabytes).
QQWRY_MAX_SIZE = 512 << 20
QQWRY_INDEX_ENTRY = 7


def check_database(path: str) -> None:
    """Refuses, before the reader reads it whole, a file that cannot be a QQwry
    database: not a regular file, smaller than its header, larger than
    QQWRY_MAX_SIZE, or whose header's index does not lie inside the file."""
    if os.path.isdir(path):
        raise Failure(f"{path}: is a directory")
    try:
        # Not blocking on a FIFO: what is opened is checked before it is read.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError as err:
        raise Failure(f"{path}: cannot open: {err.strerror or err}") from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise Failure(f"{path}: not a QQwry database (not a regular file)")
        size = st.st_size
        if size > QQWRY_MAX_SIZE:
            raise Failure(f"{path}: not a QQwry database ({size:,} bytes, more than the "
                          f"{QQWRY_MAX_SIZE >> 20} MB accepted)")
        try:
            header = os.pread(fd, 8, 0)
        except OSError as err:
            raise Failure(f"{path}: read error: {err.strerror or err}") from None
    finally:
        os.close(fd)
    if len(header) < 8:
        raise Failure(f"{path}: not a QQwry database (only {len(header)} bytes)")
    first, last = struct.unpack("<II", header)
    if not (8 <= first <= last and (last - first) % QQWRY_INDEX_ENTRY == 0
            and last + QQWRY_INDEX_ENTRY <= size):
        raise Failure(f"{path}: not a QQwry database (the index offsets of its header, "
                      f"{first:,} and {last:,}, do not fit its {size:,} bytes)")


def load_reader(accesslog, path: str, verbose: bool):
    """A database reader of the module's reader class, loaded from ``path``."""
    check_database(path)
    quiet = not verbose and not logging.getLogger("qqwry").handlers
    if quiet:  # the reader logs its own complaints; the report gives one line
        logging.getLogger("qqwry").addHandler(logging.NullHandler())
    try:
        reader = accesslog.QQwry()
        loaded = reader.load_file(path)
    except Exception as err:
        raise Failure(f"{path}: not a QQwry database ({type(err).__name__}: {err})") from None
    if loaded is False:
        raise Failure(f"{path}: not a QQwry database")
    return reader


def list_file_problem(path: str) -> Optional[str]:
    """Why the firewall list ``path`` gives no entries (the readers read a
    missing file, or one that is not a regular file, as an empty list), or None
    when it is there."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return "not found"
    except OSError as err:
        return f"cannot be examined ({err.strerror or err})"
    if not stat.S_ISREG(st.st_mode):
        return "is not a regular file"
    return None


class ReaderOutput(io.TextIOBase):
    """What a list reader prints: passed on to standard error with --verbose,
    otherwise counted (the module's readers print one message per refused
    entry; other text is counted in lines), keeping the last line."""

    def __init__(self, verbose: bool):
        super().__init__()
        self.verbose = verbose
        self.refused = 0    # messages of the module's readers
        self.lines = 0      # other lines printed to standard output
        self.last = ""
        self._partial = ""

    def writable(self) -> bool:
        return True

    def write(self, text) -> int:
        text = str(text)
        if self.verbose:
            sys.stderr.write(text)
            return len(text)
        *done, self._partial = (self._partial + text).split("\n")
        self._partial = self._partial[-1000:]
        for piece in done:
            if piece.strip():
                self.lines += 1
                self.last = piece.strip()
        return len(text)

    def message(self, *values, sep=" ", end="\n", file=None, flush=False) -> None:
        """The module's `print` while a reader runs: one call, one message."""
        if file is not None and file is not sys.stdout:
            print(*values, sep=sep, end=end, file=file, flush=flush)
            return
        text = (" " if sep is None else sep).join(map(str, values))
        if self.verbose:
            sys.stderr.write(text + ("\n" if end is None else end))
            return
        lines = [l.strip() for l in text.splitlines() if l.strip()]
        if lines:
            self.refused += 1
            self.last = lines[-1]

    def summary(self) -> Optional[str]:
        """One line for what was printed, or None (nothing, or --verbose)."""
        if self._partial:
            self.write("\n")
        if self.verbose or not (self.refused or self.lines):
            return None
        parts = []
        if self.refused:
            parts.append(f"{self.refused:,} {'entry' if self.refused == 1 else 'entries'} refused")
        if self.lines:
            parts.append(f"{self.lines:,} {'line' if self.lines == 1 else 'lines'} of messages")
        last = render.fit(render.clean(self.last), 100)
        return f"{' and '.join(parts)} (the last: {last}); --verbose shows them all"


@contextlib.contextmanager
def firewall_list_readers(accesslog, verbose: bool):
    """While the ranking reads the firewall lists through the module's reader
    attributes: a missing list is named in a note; what a reader prints goes to
    standard error (one line per file unless ``verbose``), never into the
    report; a list that cannot be read ends the run naming it."""
    saved = {name: getattr(accesslog, name) for name in ("readIpListTxt", "dazevJson")}
    had_print = "print" in vars(accesslog)
    saved_print = vars(accesslog).get("print")

    def wrap(read):
        def reader(path, *args, **kw):
            problem = list_file_problem(path)
            if problem:
                sys.stderr.write(f"{PROG}: note: firewall list {render.clean(path)} "
                                 f"{problem}; no address is marked from it\n")
            output = ReaderOutput(verbose)
            # The module's readers print through the module's `print`; any
            # other printing to standard output is caught too.
            accesslog.print = output.message
            try:
                with contextlib.redirect_stdout(output):
                    return read(path, *args, **kw)
            except Failure:
                raise
            except OSError as err:
                raise Failure(f"cannot read a firewall list: {err.filename or path}: "
                              f"{err.strerror or err}") from None
            except Exception as err:
                raise Failure(f"cannot mark addresses from the firewall lists: "
                              f"{type(err).__name__}: {path}: {err}") from None
            finally:
                if had_print:
                    accesslog.print = saved_print
                else:
                    del accesslog.print
                said = output.summary()
                if said:
                    sys.stderr.write(f"{PROG}: {render.clean(path)}: {said}\n")
        return reader

    for name, read in saved.items():
        setattr(accesslog, name, wrap(read))
    try:
        yield
    finally:
        for name, read in saved.items():
            setattr(accesslog, name, read)


def locations_of(accesslog, addresses: Sequence[str]) -> dict:
    """Location text per address through AccessLog.getIpInfo (None when the
    database has no answer or the address cannot be looked up)."""
    cache: dict = {}
    found = {}
    for ip in addresses:
        if ip in found:
            continue
        try:
            found[ip] = accesslog.AccessLog.getIpInfo(ip, cache)
        except Exception:  # an address the reader cannot parse, such as ''
            found[ip] = None
    return found


@dataclass
class Counted:
    """What the scan of one log counted."""
    name: str
    read: int
    matched: int


def run_scan(log, args) -> None:
    if args.paths:
        log.ngx_path(args.search or None)
    else:
        log.ngx(args.search or None)


def scan_source(accesslog, records: dict, source: sources.Source, args, timeline=None):
    """Scans one log, adding to `records` (and to `timeline`, the lines per
    hour and status class, when it is a dict); returns the log object and what
    it counted. Failures end the run naming the log and the line (the records
    of the lines before it are kept)."""
    before = sum(rec.get("qts", 0) for rec in records.values())
    try:
        try:
            if source.path is not None:  # opened and read by the module itself
                log = accesslog.AccessLog(source.path)
                source._closers.append(log.file.close)
            else:
                log = accesslog.AccessLog(source.name, files=source.stream)
        except OSError as err:
            raise Failure(f"{source.name}: cannot open: {err.strerror or err}") from None
        log.records = records
        if timeline is not None:
            log.timeline = timeline
        run_scan(log, args)
    except UnicodeDecodeError as err:
        bad = err.object[err.start:err.start + 1] if isinstance(err.object, bytes) else b""
        detail = f"byte 0x{bad[0]:02x}: {err.reason}" if bad else err.reason
        raise Failure(f"{source.name}: line {accesslog._lines_read(log) + 1} cannot be decoded "
                      f"as {err.encoding} ({detail})") from None
    except re.error as err:
        raise Failure(f"invalid search pattern {args.search!r}: {err}", 2) from None
    except sources.DAMAGE as err:
        if not source.compressed and isinstance(err, EOFError):
            raise
        raise Failure(f"{source.name}: damaged gzip file after line {accesslog._lines_read(log):,} "
                      f"({err or type(err).__name__})") from None
    except OSError as err:
        raise Failure(f"{source.name}: read error: {err.strerror or err}") from None
    except ValueError as err:  # a line time that cannot be read
        raise Failure(f"{source.name}: line {accesslog._lines_read(log) + 1}: unreadable time "
                      f"({err})") from None
    finally:
        source.close()
    matched = sum(rec.get("qts", 0) for rec in records.values()) - before
    return log, Counted(source.name, accesslog._lines_read(log), matched)


def scan_logs(accesslog, args, names: Sequence[str]):
    """One report of every log, oldest first, each read once; returns a log
    object whose records are those of all, and the counts of each log."""
    records: dict = {}
    # The page's time view: lines per hour and status class, of every log.
    timeline = {} if getattr(args, "html", None) is not None else None
    log, counted = None, []
    for name in sources.oldest_first(names):
        try:
            source = sources.open_source(name)
        except sources.SourceError as err:
            raise Failure(str(err)) from None
        log, one = scan_source(accesslog, records, source, args, timeline)
        counted.append(one)
    return log, counted


def distinct_addresses(log, paths: bool) -> int:
    if paths:  # distinct clients, before the ranking thins each path's addresses
        return len({ip for rec in log.records.values() for ip in rec.get("ips") or ()})
    return len(log.records)


def rank(accesslog, log, args):
    try:
        if args.paths:
            return log.sort_path()
        if args.lists:
            with firewall_list_readers(accesslog, args.verbose):
                return log.sort(args.by, 1)
        return log.sort(args.by, 0)
    except OSError as err:
        raise Failure(f"cannot read a firewall list: {err.filename or ''}: "
                      f"{err.strerror or err}") from None
    except (ValueError, TypeError, LookupError, RecursionError) as err:
        # An address the lists cannot test (not dotted decimal), or a rule
        # file of another shape than a list of [first, last] address pairs.
        if args.lists:
            raise Failure(f"cannot mark addresses from the firewall lists: "
                          f"{type(err).__name__}: {err}") from None
        raise


def summary(read: int, matched: int, keys: int, addresses: Optional[int], paths: bool,
            seconds: float) -> str:
    parts = [f"{read:,} lines read", f"{matched:,} matched"]
    if paths:
        parts.append(f"{keys:,} paths from {addresses:,} addresses")
    else:
        parts.append(f"{keys:,} addresses")
    parts.append(f"{seconds * 1000:.0f} ms" if seconds < 1 else f"{seconds:.2f} s")
    return ", ".join(parts)


def logs_to_read(args):
    """The logs named, else standard input when something is piped in, else
    the shipped sample; and whether it is the sample."""
    if args.logs:
        return args.logs, False
    if sources.stdin_has_data():
        return [sources.STDIN], False
    return [sample_log()], True


def report_name(counted: Sequence[Counted]) -> str:
    """The report's log: the one read, or the newest of a set."""
    return counted[-1].name if counted else ""


def locations_for(accesslog, database, shown, paths: bool) -> dict:
    saved = accesslog.AccessLog._qqwry
    accesslog.AccessLog._qqwry = database
    try:
        if paths:
            wanted = [ip for _, rec in shown for ip, _ in rec.get("ips") or ()]
        else:
            wanted = [ip for ip, _ in shown]
        return locations_of(accesslog, wanted)
    finally:
        accesslog.AccessLog._qqwry = saved


def write_json(args, counted, shown, addresses, locations, seconds) -> None:
    doc = {
        "log": report_name(counted),
        "logs": [{"log": c.name, "lines_read": c.read, "lines_matched": c.matched} for c in counted],
        "report": "paths" if args.paths else "addresses",
        "key": "qts" if args.paths else args.by,
        "search": args.search,
        "lines_read": sum(c.read for c in counted),
        "lines_matched": sum(c.matched for c in counted),
        "addresses": addresses,
        "seconds": round(seconds, 6),
        "result": shown,
    }
    if locations is not None:
        doc["locations"] = locations
    encoding = (getattr(sys.stdout, "encoding", None) or "").lower().replace("_", "-")
    json.dump(doc, sys.stdout, ensure_ascii=encoding not in ("utf-8", "utf8"), indent=1)
    sys.stdout.write("\n")


def write_tables(args, counted, ranked, shown, addresses, locations, seconds, sample: bool) -> None:
    out = sys.stdout
    what = "per-path report, ranked by hits" if args.paths else \
        f"per-address report, ranked by {KEY_TITLES[args.by]}"
    name = render.clean(report_name(counted))
    if len(counted) > 1:
        name += f" and {len(counted) - 1:,} older {'log' if len(counted) == 2 else 'logs'}"
    title = f"{name}: {what}"
    if args.search:
        title += f", search {render.clean(args.search)!s}"
    if len(shown) < len(ranked):
        title += f" (top {len(shown):,} of {len(ranked):,})"
    out.write(title + "\n\n")
    if ranked:
        if args.paths:
            cols, rows = render.path_rows(shown, locations)
        else:
            cols, rows = render.address_rows(shown, locations, args.lists)
        total = shutil.get_terminal_size((120, 24)).columns
        for line in render.table(cols, rows, total):
            out.write(line + "\n")
    else:
        out.write("no matching lines\n")
    out.write("\n")
    if len(counted) > 1:
        for c in counted:
            out.write(f"{render.clean(c.name)}: {c.read:,} lines read, {c.matched:,} matched\n")
    line = summary(sum(c.read for c in counted), sum(c.matched for c in counted), len(ranked),
                   addresses, args.paths, seconds)
    if sample:
        line += " (the sample log shipped with the package: name a log, or pipe one in)"
    out.write(line + "\n")


def run(args) -> int:
    check_arguments(args)
    accesslog = import_module(args.verbose)
    names, sample = logs_to_read(args)
    database = load_reader(accesslog, args.qqwry, args.verbose) if args.qqwry else None
    if args.html is not None:
        from . import html_page
        return html_page.run(sys.modules[__name__], accesslog, args, names, database)

    started = time.perf_counter()
    log, counted = scan_logs(accesslog, args, names)
    addresses = distinct_addresses(log, args.paths)
    ranked = rank(accesslog, log, args)
    top = args.top if args.top is not None else (0 if args.json else DEFAULT_TOP)
    shown = ranked[:top] if top else ranked
    locations = locations_for(accesslog, database, shown, args.paths) if database is not None else None
    seconds = time.perf_counter() - started

    if args.json:
        write_json(args, counted, shown, addresses, locations, seconds)
    else:
        write_tables(args, counted, ranked, shown, addresses, locations, seconds, sample)
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    try:
        sys.stdout.reconfigure(errors="backslashreplace")
    except (AttributeError, ValueError):
        pass
    args = None
    try:
        args = build_parser().parse_args(argv)
        status = run(args)
        sys.stdout.flush()
        return status
    except Failure as err:
        sys.stdout.flush()
        sys.stderr.write(f"{PROG}: {render.clean(str(err))}\n")
        return err.status
    except KeyboardInterrupt:
        sys.stderr.write(f"{PROG}: interrupted\n")
        return 130
    except BrokenPipeError:
        # The reader of our output went away (| head): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except Exception as err:  # a fault of this program or of the module
        if args is not None and args.verbose:
            traceback.print_exc()
        sys.stderr.write(f"{PROG}: internal error: {type(err).__name__}: {err}"
                         f"{'' if args is not None and args.verbose else ' (--verbose shows where)'}\n")
        return 3
