"""Checks shared by the fuzz targets (fuzz/) and the replay of their corpus (tests/).

Every `run_*` function takes the raw bytes of one fuzz input, turns them into calls of the
module and compares what the module does with the host's own behaviour: the plain-Python
statement of the scans in reference_scan.py (the host's `re` and `time.strptime`), the
rankings and list readers as plain Python below, and a plain-Python model of the address set.
A difference raises AssertionError; anything else the module raises where the host does not is
a difference too. Nothing here writes outside a temporary directory.
"""
import contextlib
import io
import os
import re
import tempfile
import traceback

import accesslog
import reference_scan
from IPy import IP
from conftest import members
from reference_scan import outcome, snapshot

# The host's `re` can take polynomial (and for some lines very long) time on the line pattern:
# lines longer than this are only checked to finish in the native matcher.
HOST_RE_LIMIT = 300
# The size of the blocks in which the scan reads a file it opened itself.
READ_BLOCK = accesslog._scan_limits()["read_block"]

PATTERN = accesslog.AccessLog(files=["x"]).p
GROUPS = list(PATTERN.groupindex)


def _error(e):
    return None if e is None else (type(e).__name__, str(e))


def _call(f, *args, **kw):
    try:
        return f(*args, **kw), None
    except Exception as e:  # the error is part of the result
        return None, e


# --- single lines -----------------------------------------------------------

def _utf8_offset(text, i):
    return len(text[:i].encode("utf-8"))


def check_line(text):
    """The native search (and the strict path, where it answers) against the host's search."""
    native = accesslog._search(text)
    spans = accesslog._search(text, True)
    assert (native is None) == (spans is None)
    if len(text) <= HOST_RE_LIMIT:
        m = PATTERN.search(text)
        assert native == (m.groupdict() if m else None), text
        if m:
            assert spans == {g: (None if m.span(g) == (-1, -1) else m.span(g)) for g in GROUPS}, text
    try:
        strict = accesslog._match_strict(text)
        strict_spans = accesslog._match_strict(text, True)
    except UnicodeEncodeError:
        # Lone surrogates have no UTF-8 form; the strict path works on UTF-8 only.
        assert any(0xD800 <= ord(c) <= 0xDFFF for c in text)
        return
    if strict is not None:
        assert strict == native, text
        want = {g: (None if s is None else (_utf8_offset(text, s[0]), _utf8_offset(text, s[1])))
                for g, s in spans.items()}
        assert strict_spans == want, text


# --- the two scans ----------------------------------------------------------

def _search_key(choice, lines):
    """A search key of each kind the scans know, taken from the lines where it can be."""
    first = None
    for text in lines:
        if len(text) <= HOST_RE_LIMIT:
            m = PATTERN.search(text)
            if m:
                first = m.groupdict()
                break
    if choice == 0:
        return None
    if choice == 1:
        return ""
    if choice == 2:
        return first["ip"] if first else "1.2.3.4"
    if choice == 3:
        return "1.2.3.4"
    if choice == 4:
        req = (first or {}).get("request") or "/"
        return req[:1 + len(req) // 2]
    if choice == 5:
        req = (first or {}).get("request") or "x"
        # A keyword: part of the request with the characters that make searches slow left out.
        return "".join(c for c in req[len(req) // 3:][:6] if c not in "*+{?") or "x"
    if choice == 6:
        return "/"
    return "["  # an invalid regular expression


def _run_scan(log, name, key):
    try:
        getattr(log, name)(key)
    except Exception as e:
        return e
    return None


def compare_scan_lines(make_source, name, key):
    """One scan of a list-like source against the plain scan of the same lines; returns the log."""
    return reference_scan.compare(lambda: accesslog.AccessLog(files=make_source()), name, key)


def compare_two_scans(make_source, first, second, key):
    """Two scans one after the other on one log (the second adding to the first's records)."""
    ours = accesslog.AccessLog(files=make_source())
    twin = accesslog.AccessLog(files=make_source())
    for name in (first, second):
        err = _run_scan(ours, name, key)
        expect = outcome(*reference_scan.run(reference_scan.SCANS[name], twin, key))
        assert outcome(err, ours.records) == expect, (first, second, key)


def _short_enough(lines, allowed=()):
    return all(len(text) <= HOST_RE_LIMIT or text in allowed for text in lines)


def compare_scan_file(path, data, name, key, filler=()):
    """One scan of the log file at `path` (holding `data`) against the plain scan of its lines."""
    lines, decode_error = reference_scan.file_lines(data)
    ours = accesslog.AccessLog(path)
    err = _run_scan(ours, name, key)
    if not _short_enough(lines, filler):
        return ours, err
    expect_err, expect_records = reference_scan.run_bytes(reference_scan.SCANS[name], data, PATTERN, key)
    if isinstance(expect_err, UnicodeDecodeError):
        # The scan decodes line by line and so names the very line; the host's reading decodes
        # whole blocks and may stop earlier. What was counted is what the lines before it give.
        assert isinstance(err, UnicodeDecodeError), (name, key, err)
        assert snapshot(ours.records) == snapshot(expect_records), (name, key)
    else:
        assert outcome(err, ours.records) == outcome(expect_err, expect_records), (name, key)
    if decode_error is None:
        # And the host's own reading of the file gives the same. (With an undecodable line it
        # can stop earlier: its reading decodes whole blocks, so that an error in a line that
        # comes before the undecodable one in the same block is never reached.)
        twin = accesslog.AccessLog(path)
        assert outcome(*reference_scan.run(reference_scan.SCANS[name], twin, key)) == outcome(err, ours.records)
    return ours, err


# --- the two rankings -------------------------------------------------------

RANK_KEYS = ("lasttime", "qts", "body_bytes", "3xx", "4xx", "5xx", "post")
LIST_PATHS = {
    "/www/server/nginx/ostrel/conf/ipwhites.txt": ["1.2.3.4", "10.0.0.0/8", "2001:db8::1"],
    "/www/server/nginx/ostrel/conf/ipzhizhu.txt": ["127.0.0.1-127.0.0.9", "66.249.*.*"],
    "/www/server/nginx/ostrel/conf/ipblacks.txt": ["10.0.0.1", "1.2.3.4", "0.0.0.0-0.0.0.255"],
}
RULE_PATHS = ("/www/server/dazev/rule/ip_white.json", "/www/server/dazev/rule/ip_black.json")


def _list_sets():
    sets = {}
    for path, entries in LIST_PATHS.items():
        s = accesslog.cIP()
        for e in entries:
            s.add(e, istry=1)
        sets[path] = s
    return sets


@contextlib.contextmanager
def substituted_readers(sets):
    """The module's list readers answer from `sets` (rule files: empty lists); restored after."""
    saved = accesslog.readIpListTxt, accesslog.dazevJson

    def read_list(path, d=None):
        return sets[path]

    def read_rules(path):
        assert path in RULE_PATHS
        return []
    accesslog.readIpListTxt, accesslog.dazevJson = read_list, read_rules
    try:
        yield
    finally:
        accesslog.readIpListTxt, accesslog.dazevJson = saved


def ref_sort_path(records):
    ranked = sorted(records.items(), key=lambda kv: kv[1]["qts"], reverse=True)
    for _, rec in ranked:
        rec["body_bytes2"] = reference_scan.convert_bytes(rec["body_bytes"])
        ips = sorted(rec["ips"].items(), key=lambda kv: kv[1], reverse=True)
        rec["ips"] = [(a, n) for a, n in ips if n > 2]
    return ranked


def ref_sort(records, key, is_msg, sets):
    if key == "path":
        return ref_sort_path(records)
    if not key:
        key = "qts"
    if is_msg:
        whites, zhizhu, blacks = (sets[p] for p in LIST_PATHS)
        btwhites, btblacks = [], []
    assert key in RANK_KEYS
    ranked = sorted(records.items(), key=lambda kv: kv[1][key], reverse=True)
    for ip, rec in ranked:
        rec["body_bytes2"] = reference_scan.convert_bytes(rec["body_bytes"])
        if not is_msg:
            continue
        if ":" not in ip:
            try:
                ip2 = [int(x) for x in ip.split(".")]
            except ValueError:
                continue  # neither dotted decimal nor with ":": no mark
        if ip in whites:
            rec["msg"] = "white"
        elif ip in blacks:
            rec["msg"] = "black"
        elif ip in zhizhu:
            rec["msg"] = "zhizhu"
        elif ":" in ip:
            rec["msg"] = ""
        else:
            if accesslog.isInBtJson(ip2, btblacks):
                rec["msg"] = "black"
            elif accesslog.isInBtJson(ip2, btwhites):
                rec["msg"] = "white"
    return ranked


def compare_ranking(log, by_path, key, is_msg):
    """A ranking of `log.records` against the plain ranking of a copy of them."""
    import copy
    twin_records = copy.deepcopy(log.records)
    sets = _list_sets()
    with substituted_readers(sets):
        if by_path:
            result, err = _call(log.sort_path, is_msg)
        else:
            result, err = _call(log.sort, key, is_msg)
    expect, expect_err = _call(ref_sort_path, twin_records) if by_path else \
        _call(ref_sort, twin_records, key, is_msg, sets)
    assert _error(err) == _error(expect_err), (by_path, key, is_msg)
    assert snapshot(log.records) == snapshot(twin_records), (by_path, key, is_msg)
    if err is None:
        assert snapshot(result) == snapshot(expect)
        assert all(rec is log.records[k] for k, rec in result)


# --- the fuzz input of the scan target -------------------------------------

def split_input(data):
    """The two header bytes and the log bytes of a scan input."""
    head = data[:2].ljust(2, b"\0")
    return head[0], head[1], data[2:]


def run_scans(data, tmpdir=None):
    """Raw bytes as a log file and as a list of lines through both scans and both rankings.

    First header byte: bits 0-2 the search key, bit 3 decoding errors replaced (else kept as
    surrogates), bit 4 lines with their ends, bits 5-6 the kind of source. Second header byte:
    bits 0-3 the ranking key, bit 4 marking in `sort`, bit 5 `isMsg` of `sort_path`, bit 6
    lines cut at line feeds only (else at every line boundary of str), bit 7 the second of two
    scans on one log being the other scan (else the same again), bits 5-7 all set: the log
    bytes placed across the boundary of the scan's read blocks in the file.
    """
    head, rank, body = split_input(data)
    text = body.decode("utf-8", "replace" if head & 8 else "surrogateescape")
    if rank & 64:
        # Cut at line feeds only: the other line boundaries of str stay inside the lines.
        lines = text.split("\n")
        if head & 16:
            lines = [t + "\n" for t in lines[:-1]] + ([lines[-1]] if lines[-1] else [])
    else:
        lines = text.splitlines(keepends=bool(head & 16))
    kind = (head >> 5) & 3
    for text_line in lines:
        check_line(text_line)
    key = _search_key(head & 7, lines)
    if _short_enough(lines):
        if kind == 0 and lines:
            make = lambda: list(lines)  # noqa: E731
        elif kind == 1 and lines:
            make = lambda: tuple(lines)  # noqa: E731
        else:
            make = lambda: (t for t in lines)  # noqa: E731
        for name in ("ngx", "ngx_path"):
            log, err = compare_scan_lines(make, name, key)
            if err is None:
                if name == "ngx":
                    rank_key = ((None,) + RANK_KEYS + ("path",))[(rank & 15) % 9]
                    compare_ranking(log, False, rank_key, bool(rank & 16))
                else:
                    compare_ranking(log, True, None, bool(rank & 32))
        # The same source scanned twice by one log: by the other scan (mixed records), or again.
        first = ("ngx", "ngx_path")[head & 1]
        second = ("ngx", "ngx_path")[(head & 1) ^ (rank >> 7)]
        compare_two_scans(make, first, second, key)
    else:
        for name in ("ngx", "ngx_path"):
            log = accesslog.AccessLog(files=list(lines) or iter(lines))
            _run_scan(log, name, key)
    # The same bytes as a log file.
    with contextlib.ExitStack() as stack:
        if tmpdir is None:
            tmpdir = stack.enter_context(tempfile.TemporaryDirectory())
        path = os.path.join(tmpdir, "access.log")
        filler = ()
        content = body
        if rank & 0xE0 == 0xE0:
            # A first line that ends a few bytes before the block boundary: the first block ends
            # just before, at or just after the first line end of the log bytes.
            ends = [i for i in (body.find(b"\r"), body.find(b"\n")) if i >= 0]
            cut = min(ends) + len(body) % 3 - 1 if ends else len(body) % 64
            cut = max(0, min(cut, len(body)))
            first = "x" * (READ_BLOCK - cut - 1)
            content = first.encode() + b"\n" + body
            filler = (first + "\n",)
        with open(path, "wb") as f:
            f.write(content)
        for name in ("ngx", "ngx_path"):
            compare_scan_file(path, content, name, key, filler)


# --- parse_time -------------------------------------------------------------

def _parse_time_outcome(f, fields):
    result, err = _call(f, *fields)
    return result, _error(err)


def run_parse_time(data, tmpdir=None):
    """The four date fields (cut at NUL bytes) through parse_time, against strptime/strftime.

    Each set of fields is tried after another one too, so that a remembered answer cannot
    stand in for a new one.
    """
    text = data.decode("utf-8", "surrogateescape")
    parts = (text.split("\0") + [""] * 8)[:8]
    first, second = parts[:4], parts[4:]
    for fields in (first, second, first, second, second):
        assert _parse_time_outcome(accesslog.parse_time, fields) == \
            _parse_time_outcome(reference_scan.parse_time, fields), fields


# --- list files -------------------------------------------------------------

def ref_read_txt(path):
    if not os.path.isfile(path):
        return []
    with open(path) as f:
        text = f.read()
    text = re.sub(r"<!--[\s\S]*?-->", " ", text)
    out = []
    for piece in text.split("\n"):
        piece = piece.split("#")[0].strip()
        if piece:
            out.append(piece)
    return out


def elements(entry):
    if entry[:1] == "(":
        entry = entry[1:-1]
    return entry.split("|") if "|" in entry else [entry]


# The readers skip an element that expands to more addresses than this.
MAX_EXPANSION = 1 << 20
# Above this many addresses the fuzz check leaves readIpTxt out (it would be slow, not wrong).
CHECK_EXPANSION = 1 << 12


def _expansion(element):
    """How many addresses an element of readIpTxt gives (0 when it is refused)."""
    try:
        if "-" in element:
            a, b = element.split("-", 1)
            return max(0, reference_scan.ip_int(b.strip()) - reference_scan.ip_int(a.strip()) + 1)
        return int(IP(element).len())
    except Exception:
        return 0


def ref_read_ip_txt(entries, d=None):
    if not entries:
        return {}
    if d is None:
        d = {}
    for entry in entries:
        for element in elements(entry):
            try:
                if "-" in element:
                    a, b = element.split("-", 1)
                    lo, hi = reference_scan.ip_int(a.strip()), reference_scan.ip_int(b.strip())
                    if hi - lo + 1 > MAX_EXPANSION:
                        continue
                    for i in range(lo, hi + 1):
                        d[reference_scan.int_ip(i)] = 1
                else:
                    net = IP(element)
                    if net.len() > MAX_EXPANSION:
                        continue
                    for item in net:
                        d[str(item)] = 1
            except Exception:
                pass
    return d


# IPy takes time and memory that grow with the value of a prefix length ('0.0.0.0/841690906'
# takes half a second and hundreds of megabytes before it is refused); the fuzz inputs leave such
# lengths out, as they would only measure the package.
_IPY_COSTLY = re.compile(r"/\s*[+-]?(?:\d_?){5,}")


def ipy_costly(text):
    return _IPY_COSTLY.search(text) is not None


def run_list_file(data, tmpdir=None):
    """Raw bytes as a list file through readTxt, readIpTxt and readIpListTxt."""
    with contextlib.ExitStack() as stack:
        if tmpdir is None:
            tmpdir = stack.enter_context(tempfile.TemporaryDirectory())
        path = os.path.join(tmpdir, "list.txt")
        with open(path, "wb") as f:
            f.write(data)
        if ipy_costly(data.decode("utf-8", "replace")):
            return
        entries, err = _call(accesslog.readTxt, path)
        expect, expect_err = _call(ref_read_txt, path)
        assert _error(err) == _error(expect_err)
        if err is not None:
            # A file that cannot be read: every reader lets the error through, `d` unchanged.
            d = {"k": 1}
            assert _error(_call(accesslog.readIpTxt, path, d)[1]) == _error(err) and d == {"k": 1}
            s = accesslog.cIP()
            assert _error(_call(accesslog.readIpListTxt, path, s)[1]) == _error(err)
            assert members(s) == ({}, [], {}, [])
            return
        assert type(entries) is list and entries == expect
        for e in entries:
            assert type(e) is str and e and "#" not in e and "\n" not in e and e == e.strip()

        if sum(_expansion(el) for en in entries for el in elements(en)) <= CHECK_EXPANSION:
            d = {"0.0.0.0": "old"}
            got = accesslog.readIpTxt(path, d)
            want = ref_read_ip_txt(entries, {"0.0.0.0": "old"})
            assert type(got) is dict and got == want and list(got) == list(want)
            assert (got is d) == bool(entries)

        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            got = accesslog.readIpListTxt(path)
        assert type(got) is accesslog.cIP
        want = accesslog.cIP()
        refused = []
        for entry in entries:
            for element in elements(entry):
                try:
                    want.add(element, istry=1)
                except Exception as e:
                    refused.append("".join(traceback.format_exception_only(type(e), e)))
        assert members(got) == members(want)
        # One printed traceback per refused element, in order, each ending in its error.
        printed = out.getvalue()
        at = 0
        for text in refused:
            found = printed.find(text + "\n", at)
            assert found >= 0, (text, printed)
            at = found + len(text) + 1
        assert printed.count("\n\n") >= len(refused)


# --- the address set --------------------------------------------------------

class ModelSet:
    """The address set as plain Python, step by step as its behaviour is described."""

    def __init__(self):
        self.d, self.l, self.d6, self.l6 = {}, [], {}, []

    def add(self, ip, istry=0):
        ip = ip.replace(" ", "")
        if istry:
            if "*" in ip:
                n = ip.count("*")
                ip = ip.replace("*", "0") + "/%d" % [32, 24, 16, 8][n]
            elif ip.endswith("."):
                ip += {1: "0.0.0/8", 2: "0.0/16", 3: "0/24"}.get(ip.count("."), "")
        if ":" in ip:
            if "/" in ip:
                net = IP(ip)
                self.l6.append((str(net[0]), str(net[-1])))
            else:
                self.d6[ip] = 1
            return
        if "-" in ip:
            a, b = ip.split("-", 1)
            lo = reference_scan.ip_int(a)
            hi = reference_scan.ip_int(b)
            self.l.append((min(lo, hi), max(lo, hi)))
        elif "/" in ip:
            net = IP(ip)
            a, b = str(net[0]), str(net[-1])
            lo, hi = reference_scan.ip_int(a), reference_scan.ip_int(b)
            self.l.append((min(lo, hi), max(lo, hi)))
        else:
            self.d[reference_scan.ip_int(ip)] = 1

    @staticmethod
    def _look(singles, ranges, key):
        if key in singles:
            return True, singles[key]
        for low, high in ranges:
            if high >= key and key >= low:
                return True, 1
        return False, None

    def _find(self, key):
        if isinstance(key, str):
            if ":" in key:
                return self._look(self.d6, self.l6, key)
            key = reference_scan.ip_int(key)
        return self._look(self.d, self.l, key)

    def contains(self, key):
        return self._find(key)[0]

    def get(self, key, default=None):
        found, value = self._find(key)
        return value if found else default

    def setitem(self, key, value):
        if isinstance(key, str):
            if ":" in key:
                self.d6[key] = value
                return
            key = reference_scan.ip_int(key)
        if value is None:
            self.d.pop(key, None)
        else:
            self.d[key] = value

    def members(self):
        return (dict(self.d), list(self.l), dict(self.d6), list(self.l6))


_OPS = ("add0", "add1", "contains", "get", "getitem", "setitem", "setnone", "int")


def address_set_ops(data):
    """The operations of an address set input: (op, text) pairs cut at NUL bytes, the first byte
    of each piece choosing the operation."""
    text = data.decode("utf-8", "surrogateescape")
    ops = []
    for piece in text.split("\0"):
        if not piece:
            continue
        ops.append((_OPS[ord(piece[0]) % len(_OPS)], piece[1:]))
    return ops


def run_address_set(data, tmpdir=None):
    """Entries and keys through cIP against the model; a failing add leaves the set unchanged."""
    ours, model = accesslog.cIP(), ModelSet()
    for op, arg in address_set_ops(data):
        if ipy_costly(arg):
            continue
        before = members(ours)
        if op in ("add0", "add1"):
            istry = op == "add1"
            got, err = _call(ours.add, arg, istry)
            want, want_err = _call(model.add, arg, istry)
            if err is not None:
                assert members(ours) == before, (op, arg)
        elif op == "int":
            key = int(arg) if re.fullmatch(r"[0-9]{1,12}", arg) else len(arg)
            got, err = _call(ours.__contains__, key)
            want, want_err = _call(model.contains, key)
            got2, err2 = _call(ours.get, key, "dflt")
            want2, want_err2 = _call(model.get, key, "dflt")
            assert (got2, _error(err2)) == (want2, _error(want_err2)), (op, arg)
        elif op == "contains":
            got, err = _call(lambda: arg in ours)
            want, want_err = _call(model.contains, arg)
        elif op == "get":
            got, err = _call(ours.get, arg, 0)
            want, want_err = _call(model.get, arg, 0)
        elif op == "getitem":
            got, err = _call(lambda: ours[arg])
            want, want_err = _call(model.get, arg)
        else:
            value = None if op == "setnone" else arg
            got, err = _call(ours.__setitem__, arg, value)
            want, want_err = _call(model.setitem, arg, value)
        assert (got, _error(err)) == (want, _error(want_err)), (op, arg)
        assert members(ours) == model.members(), (op, arg)
