"""A minimal writer of QQwry location database files for the report tests.

Layout (integers little-endian): the offsets of the first and of the last
index entry (4 bytes each); one record per range: its last address (4 bytes),
the country text and the area text, each GBK-encoded and ended by a zero
byte; then the index, one 7-byte entry per range in address order: the first
address (4 bytes) and the offset of the range's record (3 bytes).

    write_qqwry(path, [("1.0.0.0", "1.0.0.255", "中国", "北京市"), ...])
"""
import ipaddress
import struct


def build_qqwry(ranges):
    ranges = sorted(ranges, key=lambda r: int(ipaddress.IPv4Address(r[0])))
    data = bytearray(8)
    offsets = []
    for first, last, country, area in ranges:
        offsets.append(len(data))
        data += struct.pack("<I", int(ipaddress.IPv4Address(last)))
        data += country.encode("gbk") + b"\x00" + area.encode("gbk") + b"\x00"
    begin = len(data)
    for (first, _, _, _), offset in zip(ranges, offsets):
        data += struct.pack("<I", int(ipaddress.IPv4Address(first)))
        data += struct.pack("<I", offset)[:3]
    end = len(data) - 7
    data[0:8] = struct.pack("<II", begin, end)
    return bytes(data)


def write_qqwry(path, ranges):
    with open(path, "wb") as f:
        f.write(build_qqwry(ranges))
    return str(path)
