"""Text tables for people: aligned columns, measured in terminal cells."""
from __future__ import annotations

import unicodedata
from typing import Iterable, List, Optional, Sequence, Tuple

ELLIPSIS = "..."


def clean(text: object) -> str:
    """Text safe to print on a terminal: characters that are not printable
    (escape sequences, line ends, other control characters) are shown as
    escapes instead of being sent to the terminal."""
    s = "" if text is None else str(text)
    if s.isprintable():
        return s
    out = []
    for ch in s:
        if ch.isprintable():
            out.append(ch)
        else:
            code = ord(ch)
            out.append(f"\\x{code:02x}" if code < 0x100 else
                       f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}")
    return "".join(out)


def _cells(ch: str) -> int:
    if unicodedata.combining(ch):
        return 0
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1


def width(text: str) -> int:
    """Terminal cells that ``text`` takes."""
    if text.isascii():
        return len(text)
    return sum(_cells(ch) for ch in text)


def fit(text: str, cells: int) -> str:
    """``text`` cut to at most ``cells`` terminal cells, marked when cut."""
    if width(text) <= cells:
        return text
    if cells <= len(ELLIPSIS):
        return ELLIPSIS[:max(cells, 0)]
    room = cells - len(ELLIPSIS)
    out, used = [], 0
    for ch in text:
        w = _cells(ch)
        if used + w > room:
            break
        out.append(ch)
        used += w
    return "".join(out) + ELLIPSIS


def pad(text: str, cells: int, align: str) -> str:
    gap = " " * max(cells - width(text), 0)
    return gap + text if align == ">" else text + gap


class Column:
    def __init__(self, title: str, align: str = "<", limit: Optional[int] = None,
                 flexible: bool = False):
        self.title = title
        self.align = align
        self.limit = limit          # widest the column may be, in cells
        self.flexible = flexible    # takes what is left of the line


def table(columns: Sequence[Column], rows: Iterable[Sequence[str]], total_width: int,
          gap: str = "  ") -> List[str]:
    """Lines of an aligned table. Every cell is cleaned, then cut to its
    column's limit; a flexible (last) column gets the rest of the line, at
    least 12 cells and never less than its title."""
    body = [[clean(cell) for cell in row] for row in rows]
    widths: List[int] = []
    for i, col in enumerate(columns):
        w = max([width(col.title)] + [width(r[i]) for r in body])
        if col.limit is not None:
            w = min(w, max(col.limit, width(col.title)))
        widths.append(w)
    fixed = sum(w for w, c in zip(widths, columns) if not c.flexible)
    fixed += len(gap) * (len(columns) - 1)
    for i, col in enumerate(columns):
        if col.flexible:
            widths[i] = min(widths[i], max(total_width - fixed, 12, width(col.title)))
    lines = []
    for cells in [[c.title for c in columns]] + body:
        parts = []
        for i, (cell, col) in enumerate(zip(cells, columns)):
            text = fit(cell, widths[i])
            last = i == len(columns) - 1
            parts.append(text if last and col.align == "<" else pad(text, widths[i], col.align))
        lines.append(gap.join(parts).rstrip())
    return lines


def number(n: object) -> str:
    return f"{n:,}" if isinstance(n, int) else clean(n)


def address_rows(ranked: Sequence[Tuple[str, dict]], locations: Optional[dict],
                 lists: bool) -> Tuple[List[Column], List[List[str]]]:
    """Columns and rows of the per-address report."""
    # 45: the longest IPv6 text, eight groups with an IPv4 tail in the last two.
    cols = [Column("#", ">"), Column("ADDRESS", limit=45)]
    if lists:
        cols.append(Column("LIST"))
    if locations is not None:
        cols.append(Column("LOCATION", limit=32))
    cols += [Column("HITS", ">"), Column("POST", ">"), Column("3XX", ">"), Column("4XX", ">"),
             Column("5XX", ">"), Column("BYTES", ">"), Column("LAST VISIT"),
             Column("AGENT", flexible=True)]
    rows = []
    for rank, (ip, rec) in enumerate(ranked, 1):
        row = [str(rank), ip if ip else "(empty)"]
        if lists:
            row.append(rec.get("msg") or "")
        if locations is not None:
            row.append(locations.get(ip) or "-")
        row += [number(rec.get("qts")), number(rec.get("post")), number(rec.get("3xx")),
                number(rec.get("4xx")), number(rec.get("5xx")), clean(rec.get("body_bytes2", "")),
                clean(rec.get("lasttime", "")), rec.get("ua") or "-"]
        rows.append(row)
    return cols, rows


def path_rows(ranked: Sequence[Tuple[str, dict]],
              locations: Optional[dict]) -> Tuple[List[Column], List[List[str]]]:
    """Columns and rows of the per-path report; the last column lists the
    addresses that asked for the path more than twice, with their counts."""
    cols = [Column("#", ">"), Column("PATH", limit=40), Column("HITS", ">"), Column("POST", ">"),
            Column("3XX", ">"), Column("4XX", ">"), Column("5XX", ">"), Column("BYTES", ">"),
            Column("LAST VISIT"), Column("FREQUENT ADDRESSES", flexible=True)]
    rows = []
    for rank, (path, rec) in enumerate(ranked, 1):
        frequent = []
        for ip, n in rec.get("ips") or ():
            where = locations.get(ip) if locations is not None else None
            frequent.append(f"{ip or '(empty)'} ({n:,}{', ' + where if where else ''})")
        rows.append([str(rank), path if path else "/", number(rec.get("qts")),
                     number(rec.get("post")), number(rec.get("3xx")), number(rec.get("4xx")),
                     number(rec.get("5xx")), clean(rec.get("body_bytes2", "")),
                     clean(rec.get("lasttime", "")), ", ".join(frequent) or "-"])
    return cols, rows
