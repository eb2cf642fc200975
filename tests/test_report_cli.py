"""The console script accesslog-report, run as users run it: the installed
script in a subprocess, on real files, standard input and gzip files."""
import contextlib
import gzip
import io
import json
import os
import re
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import FIREWALL_LISTS, line
from qqwry_fixture import BOTH_REDIRECT, Range, write_qqwry

with contextlib.redirect_stdout(io.StringIO()):
    import accesslog

from accesslog_report import cli

SCRIPT = Path(sys.executable).with_name("accesslog-report")
ERROR_PREFIX = "accesslog-report: "

# A small log: four addresses, a POST, 3xx/4xx/5xx answers, query strings,
# one line that the grammar does not match (a user name in the user field).
LINES = [
    line("10.0.0.1", "07/Dec/2026:03:51:45 +0000", "GET /index.html?a=1 HTTP/1.1", "200", "612"),
    line("10.0.0.2", "07/Dec/2026:03:51:46 +0000", "POST /login HTTP/1.1", "302", "0",
         agent="Mozilla/5.0 (X11)"),
    line("10.0.0.1", "07/Dec/2026:03:51:47 +0000", "GET /api/items?x=2 HTTP/1.1", "404", "153"),
    line("1.0.0.9", "07/Dec/2026:03:52:00 +0000", "GET /api/items HTTP/1.1", "500", "2048"),
    '10.0.0.3 - alice [07/Dec/2026:03:52:01 +0000] "GET / HTTP/1.1" 200 5 "-" "-"',
    line("10.0.0.1", "07/Dec/2026:03:52:02 +0000", "GET /api/items HTTP/1.1", "200", "1048576",
         agent="-"),
    line("8.8.8.8", "07/Dec/2026:03:52:03 +0000", "HEAD / HTTP/1.1", "200", "0"),
    line("10.0.0.1", "07/Dec/2026:03:52:04 +0000", "GET /api/items HTTP/1.1", "200", "10"),
]


def run(*args, stdin=None, columns=200, pythonpath=None):
    assert SCRIPT.exists(), f"console script not installed next to {sys.executable}"
    env = dict(os.environ, COLUMNS=str(columns), LC_ALL="C.UTF-8")
    env.pop("PYTHONIOENCODING", None)
    if pythonpath is not None:
        env["PYTHONPATH"] = str(pythonpath)
    # (Without input: standard input is not a pipe, so that no LOG means the sample.)
    feed = dict(input=stdin) if stdin is not None else dict(stdin=subprocess.DEVNULL)
    proc = subprocess.run([str(SCRIPT), *map(str, args)], capture_output=True, env=env, timeout=120, **feed)
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


def module_result(path, paths=False, key="qts", search=None):
    """What the module itself returns for the log, as JSON would carry it."""
    log = accesslog.AccessLog(str(path))
    if paths:
        log.ngx_path(search)
        ranked = log.sort_path()
    else:
        log.ngx(search)
        ranked = log.sort(key)
    return json.loads(json.dumps(ranked))


def table(out):
    """Header line and row lines of the printed table."""
    lines = out.splitlines()
    start = next(i for i, s in enumerate(lines) if re.match(r"\s*#\s+(ADDRESS|PATH)\b", s))
    end = lines.index("", start)
    return lines[start], lines[start + 1:end]


def summary(out):
    m = re.search(r"^([\d,]+) lines read, ([\d,]+) matched, (.*), [\d.]+ m?s( \(the sample .*\))?$", out, re.M)
    assert m, out
    return int(m.group(1).replace(",", "")), int(m.group(2).replace(",", "")), m.group(3)


def test_default_run_reports_the_shipped_sample():
    sample = cli.sample_log()
    expected = module_result(sample)
    status, out, err = run()
    assert (status, err) == (0, "")
    assert out.rstrip().endswith("(the sample log shipped with the package: name a log, or pipe one in)")
    assert "import qqwry error" not in out
    header, rows = table(out)
    assert header.split()[:3] == ["#", "ADDRESS", "HITS"]
    assert len(rows) == min(len(expected), cli.DEFAULT_TOP)
    for row, (ip, rec) in zip(rows, expected):
        cells = row.split()
        assert cells[1:3] == [ip, f"{rec['qts']:,}"]
    with open(sample, "rb") as f:
        n_lines = f.read().count(b"\n")
    assert n_lines >= 2000
    read, matched, rest = summary(out)
    assert (read, matched) == (n_lines, sum(rec["qts"] for _, rec in expected))
    assert rest == f"{len(expected)} addresses"


@pytest.mark.skipif(__import__("importlib").util.find_spec("qqwry3") is not None,
                    reason="the module prints its reader message only without qqwry3")
def test_import_message_of_the_module_only_with_verbose():
    status, out, err = run("--verbose", "--top", "1")
    assert status == 0
    assert "import qqwry error" in err
    assert "import qqwry error" not in out


@pytest.mark.parametrize("newline", ["\n", "\r\n", "\r"])
@pytest.mark.parametrize("source", ["file", "stdin", "gzip"])
def test_every_source_gives_the_module_result(write_log, tmp_path, source, newline):
    path = write_log(LINES, newline=newline)
    data = Path(path).read_bytes()
    if source == "file":
        status, out, err = run(path, "--json")
    elif source == "stdin":
        status, out, err = run("-", "--json", stdin=data)
    else:
        gz = tmp_path / "access.log.1.gz"
        gz.write_bytes(gzip.compress(data))
        status, out, err = run(gz, "--json")
    assert (status, err) == (0, "")
    doc = json.loads(out)
    assert doc["result"] == module_result(path)
    assert doc["lines_read"] == len(LINES)
    assert doc["lines_matched"] == len(LINES) - 1
    assert doc["addresses"] == 4


def test_text_table_is_aligned_and_readable(write_log):
    path = write_log(LINES)
    status, out, err = run(path)
    assert (status, err) == (0, "")
    header, rows = table(out)
    assert [r.split()[1] for r in rows] == ["10.0.0.1", "10.0.0.2", "1.0.0.9", "8.8.8.8"]
    hits_end = header.index("HITS") + len("HITS")
    bytes_end = header.index("BYTES") + len("BYTES")
    visit = header.index("LAST VISIT")
    for row in rows:
        assert re.search(r"\d$", row[:hits_end]) and row[hits_end] == " "
        assert re.search(r"(B|KB|MB)$", row[:bytes_end])
        assert re.match(r"2026-12-07 \d\d:\d\d:\d\d ", row[visit:])
    first = rows[0]
    assert "1.00 MB" in first and "2026-12-07 03:52:04" in first and first.endswith("curl/7.1")
    assert out.rstrip().endswith("s") and "4 addresses" in out


def test_long_agents_are_cut_and_control_characters_escaped(write_log):
    agent = "Mozilla/5.0 " + "(very long; " * 30 + ")"
    path = write_log([line("10.0.0.1", agent=agent),
                      line("10.0.0.2", agent="evil\x1b[2J\x1b]0;title\x07agent")])
    status, out, err = run(path, columns=140)
    assert (status, err) == (0, "")
    _, rows = table(out)
    assert all(len(r) <= 140 for r in rows) and len(rows[0]) > 130
    assert rows[0].endswith("...") and "(very long; (very long;" in rows[0]
    assert "\x1b" not in out and "\x07" not in out
    assert rows[1].endswith("evil\\x1b[2J\\x1b]0;title\\x07agent")


def test_by_top_and_search(write_log):
    path = write_log(LINES)
    status, out, err = run(path, "--by", "body_bytes", "--top", "2", "--json")
    assert (status, err) == (0, "")
    assert json.loads(out)["result"] == module_result(path, key="body_bytes")[:2]

    status, out, err = run(path, "--search", "/api", "--json")
    assert status == 0
    doc = json.loads(out)
    assert doc["result"] == module_result(path, search="/api")
    assert [ip for ip, _ in doc["result"]] == ["10.0.0.1", "1.0.0.9"]

    status, out, err = run(path, "--by", "5xx", "--top", "1")
    assert status == 0
    assert "ranked by 5xx answers (top 1 of 4)" in out
    assert table(out)[1][0].split()[1] == "1.0.0.9"


def test_paths_report_with_frequent_addresses(write_log):
    path = write_log(LINES)
    status, out, err = run(path, "--paths")
    assert (status, err) == (0, "")
    header, rows = table(out)
    assert header.split()[:3] == ["#", "PATH", "HITS"] and header.endswith("FREQUENT ADDRESSES")
    assert rows[0].split()[1:3] == ["/api/items", "4"]
    assert rows[0].endswith("10.0.0.1 (3)")
    read, matched, rest = summary(out)
    assert (read, matched, rest) == (8, 7, "4 paths from 4 addresses")

    status, out, err = run(path, "--paths", "--json")
    assert json.loads(out)["result"] == module_result(path, paths=True)

    status, out, err = run(path, "--paths", "--search", "10.0.0.1", "--json")
    doc = json.loads(out)
    assert doc["result"] == module_result(path, paths=True, search="10.0.0.1")
    assert doc["addresses"] == 1 and doc["lines_matched"] == 4


def test_location_column_from_a_database_file(write_log, tmp_path):
    path = write_log(LINES)
    db = write_qqwry(tmp_path / "qqwry.dat", [
        Range("1.0.0.0", "1.0.0.255", "中国", "北京市"),
        Range("10.0.0.0", "10.255.255.255", "局域网", "对方和您在同一内部网", BOTH_REDIRECT),
    ])
    status, out, err = run(path, "--qqwry", db, "--json")
    assert (status, err) == (0, "")
    doc = json.loads(out)
    assert doc["result"] == module_result(path)
    assert doc["locations"] == {"10.0.0.1": "局域网 对方和您在同一内部网",
                                "10.0.0.2": "局域网 对方和您在同一内部网",
                                "1.0.0.9": "中国 北京市", "8.8.8.8": None}

    status, out, err = run(path, "--qqwry", db)
    assert (status, err) == (0, "")
    header, rows = table(out)
    assert "LOCATION" in header
    by_ip = {r.split()[1]: r for r in rows}
    assert "中国 北京市" in by_ip["1.0.0.9"]
    assert by_ip["8.8.8.8"].split()[2] == "-"
    # Wide characters take two terminal cells: the later columns still line up.
    def cells(text):
        return sum(2 if "\u4e00" <= ch <= "\u9fff" else 1 for ch in text)
    assert {cells(r[:r.index("2026-12-07")]) for r in rows} == {header.index("LAST VISIT")}


@pytest.mark.parametrize("case, args, message, status", [
    ("missing", ["{tmp}/nope.log"], r"{tmp}/nope.log: cannot open: No such file or directory",
     1),
    ("directory", ["{tmp}"], r"{tmp}: is a directory", 1),
    ("loop", ["{tmp}/loop"], r"{tmp}/loop: cannot open: Too many levels of symbolic links", 1),
    ("undecodable", ["{tmp}/bad.log"],
     r"{tmp}/bad.log: line 3 cannot be decoded as utf-8 \(byte 0xff: invalid start byte\)", 1),
    ("undecodable-gz", ["{tmp}/bad.log.gz"], r"{tmp}/bad.log.gz: line 3 cannot be decoded", 1),
    ("bad-time", ["{tmp}/time.log"], r"{tmp}/time.log: line 2: unreadable time \(.+\)", 1),
    ("cut-gzip", ["{tmp}/cut.log.gz"], r"{tmp}/cut.log.gz: damaged gzip file", 1),
    ("pattern", ["{tmp}/good.log", "--search", "x(("],
     r"invalid search pattern 'x\(\(': missing \), unterminated subpattern", 2),
    ("key", ["{tmp}/good.log", "--by", "hits"],
     r"argument --by: invalid choice: 'hits' \(choose from 'qts', 'post', '3xx', '4xx', '5xx', "
     r"'body_bytes', 'lasttime'\)", 2),
    ("top", ["{tmp}/good.log", "--top", "many"], r"argument --top: invalid count 'many'", 2),
    ("negative top", ["{tmp}/good.log", "--top", "-3"], r"argument --top: must be 0 or more, not -3", 2),
    ("address-as-pattern", ["{tmp}/good.log", "--search", "10.0.0.1"],
     r"--search '10\.0\.0\.1' is a client address; the per-address report filters by request "
     r"path \(use --paths --search ADDRESS for one client's paths\)", 2),
    ("pattern-for-paths", ["{tmp}/good.log", "--paths", "--search", "/api"],
     r"--search with --paths takes a client address such as 10\.0\.0\.7 or 2001:db8::7, not '/api'", 2),
    ("db-missing", ["{tmp}/good.log", "--qqwry", "{tmp}/none.dat"],
     r"{tmp}/none.dat: cannot open: No such file or directory", 1),
    ("db-garbage", ["{tmp}/good.log", "--qqwry", "{tmp}/good.log"],
     r"{tmp}/good.log: not a QQwry database", 1),
    # A location database is read whole: only a regular file of plausible size
    # is read at all.
    ("db-device", ["{tmp}/good.log", "--qqwry", "/dev/zero"],
     r"/dev/zero: not a QQwry database \(not a regular file\)", 1),
    ("db-fifo", ["{tmp}/good.log", "--qqwry", "{tmp}/fifo.dat"],
     r"{tmp}/fifo.dat: not a QQwry database \(not a regular file\)", 1),
    ("db-short", ["{tmp}/good.log", "--qqwry", "{tmp}/short.dat"],
     r"{tmp}/short.dat: not a QQwry database \(only 7 bytes\)", 1),
    ("db-index-outside", ["{tmp}/good.log", "--qqwry", "{tmp}/outside.dat"],
     r"{tmp}/outside.dat: not a QQwry database \(the index offsets of its header, 8 and "
     r"1,000,001, do not fit its 1,000,000 bytes\)", 1),
    ("db-huge", ["{tmp}/good.log", "--qqwry", "{tmp}/huge.dat"],
     r"{tmp}/huge.dat: not a QQwry database \(536,870,913 bytes, more than the 512 MB "
     r"accepted\)", 1),
])
def test_bad_input_gives_one_line_and_status(tmp_path, case, args, message, status):
    good = [line("10.0.0.1"), line("10.0.0.2"), line("10.0.0.3")]
    (tmp_path / "good.log").write_text("\n".join(good) + "\n")
    bad = "\n".join(good).encode().replace(b"10.0.0.3 - -", b"10.0.0.3\xff - -") + b"\n"
    (tmp_path / "bad.log").write_bytes(bad)
    (tmp_path / "bad.log.gz").write_bytes(gzip.compress(bad))
    (tmp_path / "time.log").write_text(good[0] + "\n" + line(when="30/Feb/2026:00:00:00 +0000"))
    many = "\n".join(line(f"10.0.{n // 256}.{n % 256}", agent=f"agent {n * 7919}")
                     for n in range(3000)).encode()
    packed = gzip.compress(many)
    (tmp_path / "cut.log.gz").write_bytes(packed[:len(packed) // 2])
    os.symlink(tmp_path / "loop", tmp_path / "loop")
    os.mkfifo(tmp_path / "fifo.dat")
    (tmp_path / "short.dat").write_bytes(bytes(7))
    (tmp_path / "outside.dat").write_bytes(struct.pack("<II", 8, 1_000_001).ljust(1_000_000, b"\0"))
    with open(tmp_path / "huge.dat", "wb") as f:  # sparse: takes no room
        f.write(struct.pack("<II", 8, 15))
        f.truncate((512 << 20) + 1)
    tmp = str(tmp_path)

    code, out, err = run(*[a.format(tmp=tmp) for a in args])
    assert code == status
    assert out == ""
    assert "Traceback" not in err and err.count("\n") == 1
    assert re.fullmatch(re.escape(ERROR_PREFIX) + message.format(tmp=re.escape(tmp)) + r".*\n",
                        err), err


def test_undecodable_line_on_standard_input():
    data = (line("10.0.0.1") + "\n" + line("10.0.0.2") + "\n").encode() + b"\xc3\x28 junk\n"
    code, out, err = run("-", stdin=data)
    assert (code, out) == (1, "")
    assert err == ERROR_PREFIX + "<stdin>: line 3 cannot be decoded as utf-8 " \
                                 "(byte 0xc3: invalid continuation byte)\n"


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files whatever their mode")
def test_unreadable_file(tmp_path):
    p = tmp_path / "secret.log"
    p.write_text(line() + "\n")
    p.chmod(0)
    code, out, err = run(p)
    assert code == 1 and err == f"{ERROR_PREFIX}{p}: cannot open: Permission denied\n"


# --lists reads fixed files of the server; the readers are substituted
# through the module's attributes so that they read lists made here.
LIST_FILES = {path: name for _, path, name in FIREWALL_LISTS}


@pytest.fixture
def firewall_lists(lists, monkeypatch):
    lists.write("ipwhites.txt", "10.0.0.1\n")
    lists.write("ipblacks.txt", "10.0.0.1\n10.0.0.2-10.0.0.2\n")
    lists.write("ipzhizhu.txt", "(8.8.8.0/24)\n")
    lists.write("ip_white.json", "[[[1,0,0,0],[1,0,0,255]]]")
    lists.write("ip_black.json", "[[[9,9,9,0],[9,9,9,9]]]")
    real_problem = cli.list_file_problem
    monkeypatch.setattr(cli, "list_file_problem", lambda path: real_problem(lists.local[path]))
    return lists


def test_lists_mark_addresses(write_log, firewall_lists, capsys):
    path = write_log(LINES + [line("9.9.9.5")])
    assert cli.main([path, "--lists", "--json"]) == 0
    doc = json.loads(capsys.readouterr().out)
    marks = {ip: rec.get("msg") for ip, rec in doc["result"]}
    assert marks == {"10.0.0.1": "white", "10.0.0.2": "black", "1.0.0.9": "white",
                     "8.8.8.8": "zhizhu", "9.9.9.5": "black"}
    assert sorted({path for _, path in firewall_lists.asked}) == sorted(LIST_FILES)

    assert cli.main([path, "--lists"]) == 0
    out, err = capsys.readouterr()
    assert err == ""
    header, rows = table(out)
    assert header.split()[:4] == ["#", "ADDRESS", "LIST", "HITS"]
    assert [r.split()[1:3] for r in rows] == [
        ["10.0.0.1", "white"], ["10.0.0.2", "black"], ["1.0.0.9", "white"],
        ["8.8.8.8", "zhizhu"], ["9.9.9.5", "black"]]


@pytest.mark.parametrize("client, rule_file, content, detail", [
    ("10.0.0.9", "ip_black.json", '{"a": [1]}', "TypeError"),
    ("10.0.0.9", "ip_white.json", "", "JSONDecodeError: {name}: "),
    ("10.0.0.9", "ip_black.json", "[" * 100_000 + "]" * 100_000, "RecursionError: {name}: "),
    ("10.0.0.9", "ipblacks.txt", b"10.0.0.1\n\xff\xfe\n", "UnicodeDecodeError: {name}: "),
], ids=["rule-shape", "rule-not-json", "rule-nested-deep",
        "list-undecodable"])
def test_lists_that_cannot_mark(write_log, firewall_lists, tmp_path, capsys, client, rule_file,
                                content, detail):
    if rule_file:
        f = tmp_path / "lists" / rule_file
        f.write_bytes(content) if isinstance(content, bytes) else f.write_text(content)
        # A list that cannot be read is named by the path the module reads.
        detail = detail.format(name=next(k for k, v in LIST_FILES.items() if v == rule_file))
    path = write_log([line("10.0.0.1"), line(client)])
    assert cli.main([path, "--lists"]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.startswith(
        ERROR_PREFIX + f"cannot mark addresses from the firewall lists: {detail}")
    assert captured.err.count("\n") == 1


# Refused entries: the readers print a message for each one.
BAD_ENTRIES = "".join(f"10.0.{n}.x\n" for n in range(2000)) + "10.0.0.2\n"


@pytest.mark.parametrize("verbose", [False, True])
@pytest.mark.parametrize("as_json", [True, False])
def test_what_list_readers_print_stays_out_of_the_report(write_log, firewall_lists, tmp_path,
                                                         capsys, as_json, verbose):
    (tmp_path / "lists" / "ipblacks.txt").write_text(BAD_ENTRIES)
    (tmp_path / "lists" / "ipzhizhu.txt").write_text("8.8.8.8|bad.one\n")
    path = write_log(LINES)
    argv = [path, "--lists"] + ["--json"] * as_json + ["--verbose"] * verbose
    assert cli.main(argv) == 0
    out, err = capsys.readouterr()
    if as_json:
        marks = {ip: rec.get("msg") for ip, rec in json.loads(out)["result"]}
    else:
        marks = {r.split()[1]: r.split()[2] for r in table(out)[1]}
        assert "Error" not in out
    # The good entries still count.
    assert marks["10.0.0.2"] == "black" and marks["8.8.8.8"] == "zhizhu"
    refusals = [l for l in err.splitlines() if l.startswith("ValueError")]
    if verbose:  # every message, on standard error
        assert len(refusals) == 2001
    else:        # one line per list file that had any
        assert refusals == []
        assert err.splitlines() == [
            ERROR_PREFIX + "/www/server/nginx/ostrel/conf/ipzhizhu.txt: 1 entry refused "
            "(the last: ValueError: invalid literal for int() with base 10: 'one'); "
            "--verbose shows them all",
            ERROR_PREFIX + "/www/server/nginx/ostrel/conf/ipblacks.txt: 2,000 entries refused "
            "(the last: ValueError: invalid literal for int() with base 10: 'x'); "
            "--verbose shows them all",
        ]
    # The module's own print is what it was once the lists are read.
    assert "print" not in vars(accesslog)


def test_missing_list_files_are_named(write_log, firewall_lists, tmp_path, capsys):
    lists = tmp_path / "lists"
    (lists / "ipwhites.txt").unlink()
    (lists / "ip_black.json").unlink()
    (lists / "ip_black.json").mkdir()
    path = write_log(LINES)
    assert cli.main([path, "--lists", "--json"]) == 0
    out, err = capsys.readouterr()
    marks = {ip: rec.get("msg") for ip, rec in json.loads(out)["result"]}
    assert marks["10.0.0.1"] == "black" and marks["8.8.8.8"] == "zhizhu"
    assert err.splitlines() == [
        ERROR_PREFIX + "note: firewall list /www/server/nginx/ostrel/conf/ipwhites.txt not found; "
        "no address is marked from it",
        ERROR_PREFIX + "note: firewall list /www/server/dazev/rule/ip_black.json is not a regular "
        "file; no address is marked from it",
    ]


# Run by the interpreter at its start (as sitecustomize): the module's list readers and the
# report's check of a list file look in an empty folder instead of the fixed paths.
NO_LISTS = """
import contextlib, io, os
with contextlib.redirect_stdout(io.StringIO()):
    import accesslog
from accesslog_report import cli


def elsewhere(real):
    return lambda path, *args, **kw: real(os.path.join(%r, os.path.basename(path)), *args, **kw)


accesslog.readIpListTxt = elsewhere(accesslog.readIpListTxt)
accesslog.dazevJson = elsewhere(accesslog.dazevJson)
cli.list_file_problem = elsewhere(cli.list_file_problem)
"""


def test_lists_on_a_host_without_list_files(write_log, tmp_path):
    # The installed command, its readers substituted as the process starts: whatever this host
    # has under the fixed paths plays no part.
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(NO_LISTS % str(tmp_path / "empty"))
    status, out, err = run(write_log(LINES), "--lists", "--json", pythonpath=site)
    assert status == 0
    assert all(rec.get("msg") is None for _, rec in json.loads(out)["result"])
    assert err.splitlines() == [
        f"{ERROR_PREFIX}note: firewall list {p} not found; no address is marked from it"
        for p in ["/www/server/nginx/ostrel/conf/ipwhites.txt",
                  "/www/server/nginx/ostrel/conf/ipzhizhu.txt",
                  "/www/server/nginx/ostrel/conf/ipblacks.txt",
                  "/www/server/dazev/rule/ip_white.json", "/www/server/dazev/rule/ip_black.json"]]


def test_module_entry_point_runs_the_same_report(write_log):
    path = write_log(LINES)
    env = dict(os.environ, LC_ALL="C.UTF-8")
    proc = subprocess.run([sys.executable, "-m", "accesslog_report", path, "--json"],
                          capture_output=True, env=env, timeout=120)
    assert proc.returncode == 0 and proc.stderr == b""
    assert json.loads(proc.stdout)["result"] == module_result(path)


# IPv6 clients as a dual-stack nginx writes them, beside IPv4 ones and a host name.
IPV6_LINES = [
    line("2001:db8::bdb7", "07/Dec/2026:03:51:45 +0000", "GET /a HTTP/1.1", "200", "100"),
    line("2001:db8::8df7", "07/Dec/2026:03:51:46 +0000", "GET /a HTTP/1.1", "404", "10"),
    line("2001:db8::7", "07/Dec/2026:03:51:47 +0000", "POST /b HTTP/1.1", "500", "1"),
    line("2001:db8::bdb7", "07/Dec/2026:03:51:48 +0000", "GET /a HTTP/1.1", "200", "100"),
    line("2001:db8::bdb7", "07/Dec/2026:03:51:49 +0000", "GET /a HTTP/1.1", "200", "100"),
    line("::1", "07/Dec/2026:03:51:50 +0000", "GET /c HTTP/1.1", "200", "5"),
    line("::ffff:10.0.0.2", "07/Dec/2026:03:51:51 +0000", "GET /c HTTP/1.1", "200", "5"),
    line("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "07/Dec/2026:03:51:52 +0000"),
    line("10.0.0.1", "07/Dec/2026:03:51:53 +0000", "GET /a HTTP/1.1", "200", "7"),
    line("client.example", "07/Dec/2026:03:51:54 +0000", "GET /a HTTP/1.1", "200", "7"),
]
IPV6_CLIENTS = ["2001:db8::bdb7", "2001:db8::8df7", "2001:db8::7", "::1", "::ffff:10.0.0.2",
                "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "10.0.0.1", ""]


def test_ipv6_clients_in_every_report(write_log, firewall_lists, tmp_path, capsys):
    path = write_log(IPV6_LINES)
    status, out, err = run(path, "--top", "0")
    assert (status, err) == (0, "")
    header, rows = table(out)
    assert sorted(r.split()[1] for r in rows) == sorted(ip or "(empty)" for ip in IPV6_CLIENTS)
    assert rows[0].split()[1:3] == ["2001:db8::bdb7", "3"]
    hits_end = header.index("HITS") + len("HITS")
    assert all(re.search(r" \d$", r[:hits_end]) for r in rows)  # whole and aligned

    assert cli.main([path, "--lists", "--json"]) == 0
    doc = json.loads(capsys.readouterr().out)
    assert [ip for ip, _ in doc["result"]] == [ip for ip, _ in module_result(path)]
    marks = {ip: rec.get("msg") for ip, rec in doc["result"]}
    assert marks == {**dict.fromkeys(IPV6_CLIENTS[:6], ""), "10.0.0.1": "white", "": None}
    assert cli.main([path, "--lists"]) == 0
    assert capsys.readouterr().err == ""

    db = write_qqwry(tmp_path / "qqwry.dat", [Range("10.0.0.0", "10.255.255.255", "局域网", "x")])
    status, out, err = run(path, "--qqwry", db, "--json")
    assert (status, err) == (0, "")
    assert json.loads(out)["locations"] == {**dict.fromkeys(IPV6_CLIENTS[:6]), "10.0.0.1": "局域网 x",
                                            "": None}

    status, out, err = run(path, "--paths", "--search", "2001:db8::bdb7", "--json")
    assert (status, err) == (0, "")
    doc = json.loads(out)
    assert doc["result"] == module_result(path, paths=True, search="2001:db8::bdb7")
    assert [(p, rec["qts"], rec["ips"]) for p, rec in doc["result"]] == [
        ("/a", 3, [["2001:db8::bdb7", 3]])]
    status, out, err = run(path, "--paths", "--search", "2001:db8::bdb7")
    assert status == 0 and table(out)[1][0].endswith("2001:db8::bdb7 (3)")

    status, out, err = run(path, "--search", "2001:db8::bdb7")
    assert status == 2 and "is a client address" in err
    status, out, err = run(path, "--paths", "--search", "2001:db8::g")
    assert status == 2 and "takes a client address" in err


def test_paths_that_are_not_regular_files_are_read_once_as_streams(write_log, tmp_path):
    path = write_log(LINES)
    data = Path(path).read_bytes()
    want = module_result(path)
    # A FIFO given by name (it used to be opened a second time to count its lines, and hang).
    fifo = tmp_path / "fifo.log"
    os.mkfifo(fifo)
    writer = subprocess.Popen(["sh", "-c", f"cat '{path}' > '{fifo}'"])
    status, out, err = run(fifo, "--json")
    writer.wait(timeout=30)
    # Process substitution, a piped standard input without "-", and a gzip log named like a plain one.
    gz = tmp_path / "access.log.1"
    gz.write_bytes(gzip.compress(data))
    runs = [(status, out, err), run_shell(f"accesslog-report <(cat '{path}') --json"),
            run("--json", stdin=data), run(gz, "--json")]
    for status, out, err in runs:
        assert (status, err) == (0, "")
        doc = json.loads(out)
        assert (doc["result"], doc["lines_read"], doc["lines_matched"]) == (want, len(LINES), len(LINES) - 1)
    # And a plain log whose name ends in .gz is read as it is.
    plain = tmp_path / "plain.log.gz"
    plain.write_bytes(data)
    status, out, err = run(plain, "--json")
    assert (status, err, json.loads(out)["result"]) == (0, "", want)


def run_shell(command):
    env = dict(os.environ, COLUMNS="200", LC_ALL="C.UTF-8", PATH=f"{SCRIPT.parent}{os.pathsep}{os.environ['PATH']}")
    proc = subprocess.run(["bash", "-c", command], capture_output=True, env=env, timeout=120, stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


def test_a_rotated_set_is_one_report_oldest_first(tmp_path):
    # Three generations of one client: the newest line's time and agent must win.
    def generation(n, agent):
        return [line("10.0.0.1", f"0{7 - n}/Dec/2026:03:51:4{k} +0000", agent=agent) for k in range(n + 1)] + \
               [line(f"10.0.{n}.9", f"0{7 - n}/Dec/2026:03:00:00 +0000")]
    logs = {"access.log": generation(0, "newest"), "access.log.1": generation(1, "older"),
            "access.log.2.gz": generation(2, "oldest")}
    for name, lines in logs.items():
        data = "".join(t + "\n" for t in lines).encode()
        (tmp_path / name).write_bytes(gzip.compress(data) if name.endswith(".gz") else data)
    # Modification times that disagree with the rotation numbers: the numbers decide.
    for i, name in enumerate(logs):
        os.utime(tmp_path / name, (1000 + i, 1000 + i))
    names = [str(tmp_path / n) for n in ("access.log", "access.log.2.gz", "access.log.1")]
    status, out, err = run(*names, "--json")
    assert (status, err) == (0, "")
    doc = json.loads(out)
    oldest_first = ["access.log.2.gz", "access.log.1", "access.log"]
    log = accesslog.AccessLog(files=[t for n in oldest_first for t in logs[n]])
    assert doc["result"] == [list(r) for r in (log.ngx(), log.sort("qts"))[1]]
    rec = dict(doc["result"])["10.0.0.1"]
    assert (rec["qts"], rec["ua"], rec["lasttime"]) == (6, "newest", "2026-12-07 03:51:40")
    assert doc["logs"] == [{"log": str(tmp_path / n), "lines_read": len(logs[n]), "lines_matched": len(logs[n])}
                           for n in oldest_first]
    assert (doc["log"], doc["lines_read"]) == (str(tmp_path / "access.log"), 9)
    status, out, err = run(*names)
    assert status == 0 and f"{tmp_path / 'access.log'} and 2 older logs: per-address report" in out
    for n in oldest_first:
        assert f"{tmp_path / n}: {len(logs[n])} lines read, {len(logs[n])} matched\n" in out


BOMB = r"""
import resource, subprocess, sys
subprocess.run([sys.argv[1], sys.argv[2], "--json"], stdout=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)  # KB
"""


def test_a_gzip_bomb_takes_memory_by_its_longest_line_not_its_size(tmp_path):
    # 1 GiB of short lines compressed to about a megabyte.
    bomb = tmp_path / "bomb.log.gz"
    block = (("x" * 63 + "\n") * (1 << 14)).encode()  # 1 MiB
    with gzip.open(bomb, "wb", compresslevel=9) as f:
        for _ in range(1024):
            f.write(block)
    assert bomb.stat().st_size < 8 << 20
    r = subprocess.run([sys.executable, "-c", BOMB, str(SCRIPT), str(bomb)], capture_output=True, text=True,
                       timeout=600, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    peak_mb = int(r.stdout) / 1024
    print(f"gzip bomb (1 GiB of 64-byte lines): peak {peak_mb:.0f} MB")
    if "ASAN_OPTIONS" not in os.environ:  # (the sanitizer runtime keeps freed memory in quarantine)
        assert peak_mb < 200
