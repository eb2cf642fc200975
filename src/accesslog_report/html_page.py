"""The report as one HTML page that works offline.

The page is rendered by Jinja2 with autoescaping on, from a template shipped in
the package (``templates/report.html``): every text that comes from the log,
the command line or a location database is escaped as HTML. The two tables
reach the page's script as JSON in ``<script type="application/json">``
elements, with ``<``, ``>``, ``&`` and every non-ASCII character written as
``\\uXXXX`` escapes, and the script puts them into the page only through
``textContent``. The requests-over-time chart is plain SVG drawn here from the
counts, so the page needs no chart library. A Content-Security-Policy in the
page allows its own inline script and style (by their hashes) and nothing else:
no request leaves the page, and markup that slipped through would not run.
"""
from __future__ import annotations

import argparse
import base64
import contextlib
import datetime as dt
import hashlib
import json
import math
import os
import shutil
import sys
import tempfile
from typing import Dict, Iterator, List, Optional, Sequence, Tuple

from . import render

# Rows of each table when --top is not given (0 = every row). The page of a
# busy server stays small enough to open quickly; --top 0 puts every row in.
DEFAULT_ROWS = 1000
# Addresses listed in one path's "frequent addresses" cell; the rest are counted.
FREQUENT_SHOWN = 20
# Per hour up to this many hours, then per day, per month, per run of years.
HOURLY_UP_TO = 96
MOST_BARS = 800

STATUS_CLASSES = ("other", "3xx", "4xx", "5xx")


def _environment():
    import jinja2
    env = jinja2.Environment(
        loader=jinja2.PackageLoader("accesslog_report", "templates"),
        autoescape=True,
        undefined=jinja2.StrictUndefined,
        trim_blocks=True,
        lstrip_blocks=True,
    )
    return env


def script_json(value) -> str:
    """JSON that can stand inside a <script> element: ASCII only, with <, >
    and & (and so any '</script' or '<!--') written as \\u escapes; U+2028
    and U+2029 are escaped as every non-ASCII character is."""
    text = json.dumps(value, ensure_ascii=True, separators=(",", ":"), allow_nan=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def _text(value) -> str:
    """Text from the log as the page shows it: control characters, line ends
    and other characters that are not printable (lone surrogates included)
    shown as escapes, as the text report shows them."""
    return render.clean(value)


# --- the time view ---------------------------------------------------------

def _hour(key) -> Optional[dt.datetime]:
    try:
        return dt.datetime.strptime(str(key), "%Y-%m-%d %H")
    except ValueError:
        return None


def _add_months(when: dt.datetime, months: int) -> dt.datetime:
    n = when.year * 12 + when.month - 1 + months
    return when.replace(year=n // 12, month=n % 12 + 1)


def buckets(timeline: Optional[Dict[str, Sequence[int]]]) -> dict:
    """The bars of the requests-over-time chart from the module's timeline
    (hour text -> [other, 3xx, 4xx, 5xx]): one bar per hour from the first
    hour to the last while they span at most HOURLY_UP_TO hours, else one per
    day, per month, or per run of years, so that there are at most
    MOST_BARS bars; hours without requests are bars of height 0. Keys that
    are not an hour of the calendar are counted apart ("unplaced")."""
    hours: Dict[dt.datetime, List[int]] = {}
    unplaced = 0
    for key, counts in (timeline or {}).items():
        when = _hour(key)
        counts = [int(c) for c in counts]
        if when is None:
            unplaced += sum(counts)
            continue
        acc = hours.setdefault(when, [0, 0, 0, 0])
        for i in range(4):
            acc[i] += counts[i]
    if not hours:
        return {"unit": None, "bars": [], "unplaced": unplaced, "first": None, "last": None}
    first, last = min(hours), max(hours)
    span_hours = int((last - first).total_seconds() // 3600) + 1
    if span_hours <= HOURLY_UP_TO:
        unit, step = "hour", 1
        start = first

        def slot(when):
            return int((when - first).total_seconds() // 3600)

        def label(i):
            return (first + dt.timedelta(hours=i)).strftime("%Y-%m-%d %H:00")
        count = span_hours
    else:
        days = (last.date() - first.date()).days + 1
        if days <= MOST_BARS:
            unit, step = "day", 1
            start = dt.datetime.combine(first.date(), dt.time())

            def slot(when):
                return (when.date() - first.date()).days

            def label(i):
                return (first.date() + dt.timedelta(days=i)).isoformat()
            count = days
        else:
            months = (last.year - first.year) * 12 + last.month - first.month + 1
            if months <= MOST_BARS:
                unit, step = "month", 1
                start = first.replace(day=1, hour=0)

                def slot(when):
                    return (when.year - first.year) * 12 + when.month - first.month

                def label(i):
                    return _add_months(start, i).strftime("%Y-%m")
                count = months
            else:
                years = last.year - first.year + 1
                step = -(-years // MOST_BARS)
                unit = "year" if step == 1 else f"{step} years"
                start = first.replace(month=1, day=1, hour=0)

                def slot(when):
                    return (when.year - first.year) // step

                def label(i):
                    y = first.year + i * step
                    return f"{y:04d}" if step == 1 else f"{y:04d}-{min(y + step - 1, last.year):04d}"
                count = -(-years // step)
    bars = [[0, 0, 0, 0] for _ in range(count)]
    for when, counts in hours.items():
        bar = bars[slot(when)]
        for i in range(4):
            bar[i] += counts[i]
    return {"unit": unit, "unplaced": unplaced,
            "bars": [{"label": label(i), "counts": c, "total": sum(c)} for i, c in enumerate(bars)],
            "first": first.strftime("%Y-%m-%d %H:00"), "last": last.strftime("%Y-%m-%d %H:00")}


def _scale(peak: int) -> Tuple[int, int]:
    """(step, ticks) of the value axis: a step of 1, 2 or 5 times a power of
    ten, and at most 5 steps up to a top at or above ``peak``."""
    scale = 1
    while True:
        for m in (1, 2, 5):
            step = m * scale
            if step * 5 >= peak:
                return step, max(-(-peak // step), 1)
        scale *= 10


def chart(view: dict) -> dict:
    """Coordinates of the SVG chart (view box 1000 x 260)."""
    left, right, top, bottom = 64.0, 992.0, 12.0, 216.0
    bars = view["bars"]
    if not bars:
        return {"bars": [], "grid": [], "labels": [], "width": 1000, "height": 260}
    tick, ticks = _scale(max(b["total"] for b in bars))
    peak = tick * ticks
    # Bars at most 48 units wide: a log of a few hours is not drawn as a wall.
    step = min((right - left) / len(bars), 48.0)
    gap = min(step * 0.15, 2.0) if step > 3 else 0.0
    height = bottom - top
    out = []
    for i, b in enumerate(bars):
        x = left + i * step
        y = bottom
        parts = []
        for cls, n in zip(STATUS_CLASSES, b["counts"]):
            if not n:
                continue
            h = height * n / peak
            y -= h
            parts.append({"cls": cls, "y": round(y, 2), "h": round(h, 2)})
        out.append({"x": round(x + gap / 2, 2), "w": round(max(step - gap, 0.5), 2),
                    "label": b["label"], "counts": b["counts"], "total": b["total"],
                    "parts": parts})
    grid = [{"y": round(bottom - height * k / ticks, 2), "value": f"{tick * k:,}"}
            for k in range(ticks + 1)]
    # Labels under every k-th bar, k such that they do not run into each other
    # (about 6.5 units a character at the tick type's size).
    room = 6.5 * max(len(b["label"]) for b in bars) + 14
    every = max(1, math.ceil(room / step))
    labels = [{"x": round(left + (i + 0.5) * step, 2), "text": bars[i]["label"]}
              for i in range(0, len(bars), every)]
    return {"bars": out, "grid": grid, "labels": labels, "width": 1000, "height": 260,
            "left": left, "right": right, "bottom": bottom}


# --- the tables ------------------------------------------------------------

def _count(rec: dict, key: str) -> int:
    value = rec.get(key, 0)
    return value if isinstance(value, int) else 0


def address_table(rows: Sequence[Tuple[str, dict]], total: int, locations: Optional[dict],
                  lists: bool) -> dict:
    """Columns and cells of the addresses table: a cell is a number, a text,
    or [text, number] (the text shown, the number sorted on)."""
    cols = [("#", "num"), ("Address", "text")]
    if lists:
        cols.append(("Firewall list", "text"))
    if locations is not None:
        cols.append(("Location", "text"))
    cols += [("Hits", "num"), ("POST", "num"), ("3xx", "num"), ("4xx", "num"), ("5xx", "num"),
             ("Bytes", "num"), ("Last visit", "text"), ("Last agent", "text")]
    out = []
    for rank, (ip, rec) in enumerate(rows, 1):
        row = [rank, _text(ip) if ip else "(empty)"]
        if lists:
            row.append(_text(rec.get("msg") or ""))
        if locations is not None:
            row.append(_text(locations.get(ip) or "-"))
        row += [_count(rec, "qts"), _count(rec, "post"), _count(rec, "3xx"), _count(rec, "4xx"),
                _count(rec, "5xx"), [_text(rec.get("body_bytes2", "")), _count(rec, "body_bytes")],
                _text(rec.get("lasttime", "")), _text(rec.get("ua") or "-")]
        out.append(row)
    return {"columns": [{"title": t, "type": k} for t, k in cols], "rows": out, "total": total}


def frequent_text(ips, locations: Optional[dict]) -> str:
    """The addresses that asked for a path more than twice, as one text."""
    ips = list(ips or ())
    parts = []
    for ip, n in ips[:FREQUENT_SHOWN]:
        where = locations.get(ip) if locations is not None else None
        parts.append(f"{ip or '(empty)'} ({n:,}{', ' + where if where else ''})")
    if len(ips) > FREQUENT_SHOWN:
        parts.append(f"and {len(ips) - FREQUENT_SHOWN:,} more")
    return _text(", ".join(parts) or "-")


def path_table(rows: Sequence[Tuple[str, dict]], total: int, locations: Optional[dict]) -> dict:
    cols = [("#", "num"), ("Path", "text"), ("Hits", "num"), ("POST", "num"), ("3xx", "num"),
            ("4xx", "num"), ("5xx", "num"), ("Bytes", "num"), ("Last visit", "text"),
            ("Addresses asking more than twice", "text")]
    out = []
    for rank, (path, rec) in enumerate(rows, 1):
        ips = rec.get("ips") or ()
        out.append([rank, _text(path) if path else "/", _count(rec, "qts"), _count(rec, "post"),
                    _count(rec, "3xx"), _count(rec, "4xx"), _count(rec, "5xx"),
                    [_text(rec.get("body_bytes2", "")), _count(rec, "body_bytes")],
                    _text(rec.get("lasttime", "")),
                    [frequent_text(ips, locations), len(ips)]])
    return {"columns": [{"title": t, "type": k} for t, k in cols], "rows": out, "total": total}


# --- the page --------------------------------------------------------------

def _percent(part: int, whole: int) -> str:
    """A share with one decimal; a share that is not 0 is never shown as 0.0 %."""
    if not whole:
        return "-"
    share = 100.0 * part / whole
    return "< 0.1 %" if 0 < share < 0.05 else f"{share:.1f} %"


def summary_cards(*, read: int, matched: int, addresses: int, paths: Optional[int],
                  records: Sequence[dict], view: dict, convert_bytes,
                  searched: bool) -> List[dict]:
    """The cards at the top of the page: title, value, and a detail line."""
    sent = sum(_count(rec, "body_bytes") for rec in records)
    n4 = sum(_count(rec, "4xx") for rec in records)
    n5 = sum(_count(rec, "5xx") for rec in records)
    last = max((str(rec.get("lasttime") or "") for rec in records), default="")
    cards = [
        {"id": "lines-read", "title": "Lines read", "value": f"{read:,}", "detail": ""},
        {"id": "lines-matched", "title": "Lines counted", "value": f"{matched:,}",
         "detail": _percent(matched, read) + " of the lines read"},
        {"id": "lines-unmatched", "title": "Lines not counted", "value": f"{read - matched:,}",
         "detail": "not of the log's format" + (", or left out by the search"
                                                 if searched else "")},
        {"id": "addresses", "title": "Distinct addresses", "value": f"{addresses:,}",
         "detail": ""},
        {"id": "paths", "title": "Distinct paths",
         "value": f"{paths:,}" if paths is not None else "-",
         "detail": "" if paths is not None else "not counted for this search"},
        {"id": "bytes", "title": "Bytes sent", "value": _text(convert_bytes(sent)),
         "detail": f"{sent:,} bytes"},
        {"id": "first-time", "title": "First hour", "value": view["first"] or "-",
         "detail": "start of the first hour with a counted line", "small": True},
        {"id": "last-time", "title": "Last time", "value": _text(last) or "-",
         "detail": "the latest last visit", "small": True},
        {"id": "share-4xx", "title": "4xx answers", "value": _percent(n4, matched),
         "detail": f"{n4:,} of {matched:,} counted lines"},
        {"id": "share-5xx", "title": "5xx answers", "value": _percent(n5, matched),
         "detail": f"{n5:,} of {matched:,} counted lines"},
    ]
    return cards


def _resource(name: str) -> str:
    """A file shipped in the package's templates folder, as it is."""
    from importlib import resources
    return resources.files("accesslog_report").joinpath("templates", name).read_text("utf-8")


def _digest(text: str) -> str:
    return "sha256-" + base64.b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode()


def render_page(context: dict) -> str:
    """The page's HTML text from the values of build_context."""
    env = _environment()
    script = _resource("report.js")
    style = _resource("report.css")
    data = {
        "addresses": context["addresses_table"],
        "paths": context["paths_table"],
    }
    policy = ("default-src 'none'; img-src data:; "
              f"script-src '{_digest(script)}'; style-src '{_digest(style)}'; "
              "base-uri 'none'; form-action 'none'")
    return env.get_template("report.html").render(
        script=script, style=style, policy=policy,
        data={k: script_json(v) for k, v in data.items()}, **context)


def options_used(args, key_titles: Dict[str, str]) -> List[Tuple[str, str]]:
    """The options of the run, as (name, value) pairs for the page's header."""
    out = [("report", "per-path" if args.paths else "per-address"),
           ("ranked by", "hits" if args.paths else key_titles.get(args.by, args.by))]
    if args.search:
        out.append(("search", _text(args.search)))
    out.append(("rows", "all" if args.top == 0 else
                f"{args.top if args.top is not None else DEFAULT_ROWS:,} per table"))
    if args.lists:
        out.append(("firewall lists", "yes"))
    if args.qqwry:
        out.append(("locations", _text(args.qqwry)))
    return out


@contextlib.contextmanager
def readable_twice(cli, names: Sequence[str]) -> Iterator[Tuple[List[str], Dict[str, str]]]:
    """The logs as files that can be read twice (the page needs the per-address
    and the per-path scan): standard input, FIFOs and other streams are copied
    into a temporary folder first, under their own base names (so that a set
    keeps its order). Yields the names to scan and, for each copy, the name
    to show."""
    folder = None
    scan_names: List[str] = []
    shown: Dict[str, str] = {}
    try:
        for name in names:
            if name != cli.sources.STDIN:
                try:
                    regular = os.path.isdir(name) or os.path.isfile(name)
                except (OSError, ValueError):
                    regular = True
                if regular or not os.path.exists(name):
                    scan_names.append(name)  # opened (and refused) by the scan as usual
                    continue
            if folder is None:
                folder = tempfile.mkdtemp(prefix="accesslog-report-")
            base = "stdin" if name == cli.sources.STDIN else os.path.basename(name) or "log"
            copy = os.path.join(folder, f"{len(scan_names)}", base)
            os.mkdir(os.path.dirname(copy))
            try:
                with contextlib.ExitStack() as stack:
                    src = sys.stdin.buffer if name == cli.sources.STDIN else \
                        stack.enter_context(open(name, "rb"))
                    with open(copy, "wb") as out:
                        shutil.copyfileobj(src, out, 1 << 20)
            except OSError as err:
                raise cli.Failure(f"{name}: read error: {err.strerror or err}") from None
            scan_names.append(copy)
            shown[copy] = "<stdin>" if name == cli.sources.STDIN else name
        yield scan_names, shown
    finally:
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)


def write(target: str, page: str) -> None:
    """Writes the page to the file ``target`` ('-': standard output). Text
    that cannot be encoded (a lone surrogate in a file name, say) is written
    as a backslash escape."""
    data = page.encode("utf-8", "backslashreplace")
    if target == "-":
        sys.stdout.flush()
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
        return
    tmp = None
    try:
        directory = os.path.dirname(os.path.abspath(target))
        fd, tmp = tempfile.mkstemp(prefix=".accesslog-report-", suffix=".html", dir=directory)
        with os.fdopen(fd, "wb") as out:
            out.write(data)
        os.chmod(tmp, 0o644)
        os.replace(tmp, target)
        tmp = None
    finally:
        if tmp is not None:
            with contextlib.suppress(OSError):
                os.unlink(tmp)


def run(cli, accesslog, args, names: Sequence[str], database) -> int:
    """--html: both scans of the logs, the page, written to its file or to
    standard output."""
    with readable_twice(cli, names) as (scan_names, shown):
        try:
            page = make_page(cli, accesslog, args, scan_names, shown, database)
        except cli.Failure as err:
            message = str(err)
            for copy, name in shown.items():
                message = message.replace(copy, name)
            raise cli.Failure(message, err.status) from None
    try:
        write(args.html, page)
    except OSError as err:
        raise cli.Failure(f"{err.filename or args.html}: cannot write the page: "
                          f"{err.strerror or err}") from None
    return 0


def make_page(cli, accesslog, args, names: Sequence[str], shown: Dict[str, str],
              database) -> str:
    """The page: the scan the options ask for (with the time view), the other
    scan (per-path after a per-address one and the other way round), both
    rankings and the summary."""
    top = args.top if args.top is not None else DEFAULT_ROWS
    log, counted = cli.scan_logs(accesslog, args, names)
    addresses = cli.distinct_addresses(log, args.paths)
    records = list(log.records.values())
    timeline = getattr(log, "timeline", None)
    ranked = cli.rank(accesslog, log, args)

    other = argparse.Namespace(**vars(args))
    other.html = None          # no time view for the second scan
    other.lists = False
    other.search = None
    other.by = "qts"
    other.paths = not args.paths
    note = None
    if args.paths:
        path_ranked, path_count = ranked, len(ranked)
        other_log, _ = cli.scan_logs(accesslog, other, names)
        address_ranked = cli.rank(accesslog, other_log, other)
        if args.search:
            # One client's lines: its own per-address record counts exactly them.
            address_ranked = [(ip, rec) for ip, rec in address_ranked if ip == args.search]
    else:
        address_ranked = ranked
        if args.search:
            # The per-path scan narrows only by client address.
            path_ranked, path_count = [], None
            note = ("The paths table is left out: the search narrows the per-address scan by "
                    "request path, which the per-path scan cannot do.")
        else:
            other_log, _ = cli.scan_logs(accesslog, other, names)
            path_ranked = cli.rank(accesslog, other_log, other)
            path_count = len(path_ranked)
    address_rows = address_ranked[:top] if top else address_ranked
    path_rows = path_ranked[:top] if top else path_ranked

    locations = None
    if database is not None:
        wanted = [ip for ip, _ in address_rows]
        wanted += [ip for _, rec in path_rows for ip, _ in (rec.get("ips") or ())[:FREQUENT_SHOWN]]
        saved = accesslog.AccessLog._qqwry
        accesslog.AccessLog._qqwry = database
        try:
            locations = cli.locations_of(accesslog, wanted)
        finally:
            accesslog.AccessLog._qqwry = saved

    read = sum(c.read for c in counted)
    matched = sum(c.matched for c in counted)
    view = buckets(timeline if isinstance(timeline, dict) else None)
    cards = summary_cards(read=read, matched=matched, addresses=addresses, paths=path_count,
                          records=records, view=view, convert_bytes=accesslog.convertBytes,
                          searched=bool(args.search))
    logs = [{"name": _text(shown.get(c.name, c.name)), "read": f"{c.read:,}",
             "matched": f"{c.matched:,}"} for c in counted]
    newest = logs[-1]["name"] if logs else ""
    title = newest if len(logs) < 2 else \
        f"{newest} and {len(logs) - 1:,} older {'log' if len(logs) == 2 else 'logs'}"
    context = {
        "title": f"{title}: access log report",
        "log_name": title,
        "logs": logs if len(logs) > 1 else [],
        "generated": dt.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M:%S %z"),
        "version": cli.version(),
        "options": options_used(args, cli.KEY_TITLES),
        "cards": cards,
        "view": view,
        "chart": chart(view),
        "timeline_missing": not isinstance(timeline, dict) or bool(matched and not timeline),
        "status_classes": STATUS_CLASSES,
        "addresses_table": address_table(address_rows, len(address_ranked), locations,
                                         args.lists),
        "paths_table": path_table(path_rows, len(path_ranked), locations),
        "paths_note": note,
    }
    return render_page(context)
