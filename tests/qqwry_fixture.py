"""A writer of small, valid QQwry location databases ("qqwry.dat") for tests.

File layout (all integers little-endian):

* header: offset of the first index entry (4 bytes), offset of the last one (4 bytes);
* records: for each range, its last address (4 bytes) followed by its location block;
* index: one 7-byte entry per range, sorted by first address: the first address
  (4 bytes) and the offset of the range's record (3 bytes).

A location block is the country text and the area text, each GBK-encoded and
ended by a zero byte. Two redirect modes let blocks share their texts:

* mode 1 (byte 0x01 and a 3-byte offset): the whole block stands elsewhere;
* mode 2 (byte 0x02 and a 3-byte offset): the country text stands elsewhere and
  the area follows the 4 redirect bytes; an area may itself be written as a
  mode-2 redirect to a text stored elsewhere.

Usage::

    from qqwry_fixture import Range, write_qqwry
    write_qqwry(path, [Range("1.0.0.0", "1.0.0.255", "中国", "北京市"), ...])
"""
import ipaddress
import struct
from dataclasses import dataclass

PLAIN = "plain"              # country and area written in place
COUNTRY_REDIRECT = "mode2"   # country through a mode-2 redirect, area in place
BOTH_REDIRECT = "mode2+area" # country and area each through a mode-2 redirect
FULL_REDIRECT = "mode1"      # the whole block through a mode-1 redirect (to a plain block)
FULL_THEN_COUNTRY = "mode1+mode2"  # mode-1 redirect to a block whose country is a mode-2 redirect

MODES = (PLAIN, COUNTRY_REDIRECT, BOTH_REDIRECT, FULL_REDIRECT, FULL_THEN_COUNTRY)


@dataclass(frozen=True)
class Range:
    first: str
    last: str
    country: str
    area: str
    mode: str = PLAIN


# A small database: known ranges in every writing mode, with gaps between them
# (addresses in a gap, or below the first range, are unknown to the database).
SAMPLE_RANGES = (
    Range("1.0.0.0", "1.0.0.255", "中国", "北京市", PLAIN),
    Range("1.0.1.0", "1.0.3.255", "中国", "广东省深圳市 电信", COUNTRY_REDIRECT),
    Range("10.0.0.0", "10.255.255.255", "局域网", "对方和您在同一内部网", BOTH_REDIRECT),
    Range("36.1.0.0", "36.1.255.255", "中国", "浙江省杭州市", FULL_REDIRECT),
    Range("58.0.0.0", "58.0.0.127", "日本", "东京都", FULL_THEN_COUNTRY),
    Range("8.8.8.0", "8.8.8.255", "美国", "", PLAIN),
)
SAMPLE_UNKNOWN = ("0.0.0.1", "2.2.2.2", "9.9.9.9", "200.1.1.1")


def _ip(text):
    return int(ipaddress.IPv4Address(text))


def _u24(n):
    assert 0 <= n < 1 << 24, "offset beyond the 3 bytes of the format"
    return struct.pack("<I", n)[:3]


def _text(s):
    return s.encode("gbk") + b"\x00"


def build_qqwry(ranges):
    """The bytes of a database holding `ranges` (any order; they must not overlap)."""
    data = bytearray(8)
    shared = {}

    def shared_text(s):
        # A text stored once, reached through mode-2 redirects.
        if s not in shared:
            shared[s] = len(data)
            data.extend(_text(s))
        return shared[s]

    def plain_block(country, area):
        at = len(data)
        data.extend(_text(country) + _text(area))
        return at

    def country_redirect_block(country, area):
        # The referenced text must exist before the block is written.
        off = shared_text(country)
        at = len(data)
        data.extend(b"\x02" + _u24(off) + _text(area))
        return at

    index = []
    for r in sorted(ranges, key=lambda r: _ip(r.first)):
        if r.mode == PLAIN:
            rec = len(data)
            data.extend(struct.pack("<I", _ip(r.last)) + _text(r.country) + _text(r.area))
        elif r.mode == COUNTRY_REDIRECT:
            off = shared_text(r.country)
            rec = len(data)
            data.extend(struct.pack("<I", _ip(r.last)) + b"\x02" + _u24(off) + _text(r.area))
        elif r.mode == BOTH_REDIRECT:
            c_off, a_off = shared_text(r.country), shared_text(r.area)
            rec = len(data)
            data.extend(struct.pack("<I", _ip(r.last)) + b"\x02" + _u24(c_off) + b"\x02" + _u24(a_off))
        elif r.mode == FULL_REDIRECT:
            block = plain_block(r.country, r.area)
            rec = len(data)
            data.extend(struct.pack("<I", _ip(r.last)) + b"\x01" + _u24(block))
        elif r.mode == FULL_THEN_COUNTRY:
            block = country_redirect_block(r.country, r.area)
            rec = len(data)
            data.extend(struct.pack("<I", _ip(r.last)) + b"\x01" + _u24(block))
        else:
            raise ValueError(f"unknown mode {r.mode!r}")
        index.append((_ip(r.first), rec))

    if not index:
        raise ValueError("a QQwry database needs at least one range")
    first_entry = len(data)
    for start, rec in index:
        data.extend(struct.pack("<I", start) + _u24(rec))
    last_entry = len(data) - 7
    data[0:8] = struct.pack("<II", first_entry, last_entry)
    return bytes(data)


def write_qqwry(path, ranges=SAMPLE_RANGES):
    """Writes a database holding `ranges` to `path` and returns the path as text."""
    with open(path, "wb") as f:
        f.write(build_qqwry(ranges))
    return str(path)
