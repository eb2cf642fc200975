"""Log sources other than a plain file named by path: ratios of one run.

    python bench/sources.py [--lines 1000000] [--repeat 3]

On a generated log (kept in bench/out/logs, as bench/run.py keeps them), its gzip copy
(level 6, as logrotate writes) and a rotated set made of it (the newest part plain, 14 older
ones compressed), prints the fastest wall-clock time of each and these ratios:
- gzip decompressors: the interpreter's zlib (gzip module), ISA-L (isal.igzip, when installed),
  zlib-ng (zlib_ng.gzip_ng) and both on a thread of their own (*_threaded), each
  reading the whole file in 1 MB blocks; `zcat > /dev/null` for scale;
- `ngx()` of standard input (a pipe) and of `gzip.open(..., "rt")` / a zlib-ng stream as
  `files`, against `ngx()` of the path (target for standard input: within 1.2x). `sys.stdin`
  itself splits lines at "\n" only (the interpreter's setting on POSIX), which the block reader
  does not reproduce: it is iterated, and shown for scale;
- `accesslog-report FILE.gz` against `zcat FILE.gz > /dev/null` (target: within 1.2x);
- `accesslog-report` of the rotated set against `zcat` of its compressed parts plus `cat` of
  the plain one (target: within 1.2x);
- `accesslog-report FILE` against the module's own scan of FILE (target: within 1.2x: the
  command reads the log once).
The command's times are whole processes (interpreter start and import included), so each is
compared with a process too: the module's scan is timed as `python -c` of import and scan.
"""
import argparse
import gzip
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from busy_thread import ensure_log  # noqa: E402

SCRIPT = shutil.which("accesslog-report") or os.path.join(os.path.dirname(sys.executable), "accesslog-report")

DECOMPRESS = r"""
import sys, time, importlib
name, path = sys.argv[1], sys.argv[2]
opener = {"zlib (gzip module)": lambda p: __import__("gzip").open(p, "rb"),
          "ISA-L (isal.igzip)": lambda p: importlib.import_module("isal.igzip").open(p, "rb"),
          "zlib-ng (gzip_ng)": lambda p: importlib.import_module("zlib_ng.gzip_ng").open(p, "rb"),
          "zlib-ng on a thread": lambda p: importlib.import_module("zlib_ng.gzip_ng_threaded").open(p, "rb"),
          "ISA-L on a thread": lambda p: importlib.import_module("isal.igzip_threaded").open(p, "rb")}[name]
t = time.perf_counter()
with opener(path) as f:
    buf = bytearray(1 << 20)
    while f.readinto(buf):
        pass
print(time.perf_counter() - t)
"""

SCAN = r"""
import io, sys, time, gzip
import accesslog
kind, path = sys.argv[1], sys.argv[2]
t = time.perf_counter()
if kind == "path":
    log = accesslog.AccessLog(path)
elif kind == "sys.stdin":
    log = accesslog.AccessLog(files=sys.stdin)
elif kind == "stdin":
    log = accesslog.AccessLog(files=io.TextIOWrapper(sys.stdin.buffer, encoding="utf-8"))
elif kind == "gzip.open rt":
    log = accesslog.AccessLog(files=gzip.open(path, "rt"))
else:
    from zlib_ng import gzip_ng_threaded
    log = accesslog.AccessLog(files=io.TextIOWrapper(gzip_ng_threaded.open(path, "rb")))
log.ngx()
print(time.perf_counter() - t)
"""


def best(repeat, fn):
    return min(fn() for _ in range(repeat))


def wall(argv, stdin=None, shell=False):
    def once():
        with open(stdin, "rb") if stdin else open(os.devnull, "rb") as f:
            t = time.perf_counter()
            subprocess.run(argv, stdin=f, stdout=subprocess.DEVNULL, check=True, shell=shell)
            return time.perf_counter() - t
    return once


def child(code, *argv, pipe_from=None):
    """A `python -c` that prints its own time; `pipe_from`: a file `cat` pipes into its standard input."""
    def once():
        cat = subprocess.Popen(["cat", pipe_from], stdout=subprocess.PIPE) if pipe_from else None
        r = subprocess.run([sys.executable, "-c", code, *argv], stdin=cat.stdout if cat else subprocess.DEVNULL,
                           capture_output=True, text=True, check=True)
        if cat:
            cat.stdout.close()
            cat.wait()
        return float(r.stdout.split()[-1])
    return once


def make_gzip(path, out, level=6):
    if not os.path.exists(out):
        with open(path, "rb") as src, gzip.open(out, "wb", compresslevel=level) as dst:
            shutil.copyfileobj(src, dst, 1 << 20)
    return out


def make_rotated_set(path, folder, parts=15):
    """access.log (newest, plain) and access.log.1.gz ... access.log.14.gz, oldest last."""
    os.makedirs(folder, exist_ok=True)
    names = [os.path.join(folder, "access.log")] + \
            [os.path.join(folder, f"access.log.{i}.gz") for i in range(1, parts)]
    if all(os.path.exists(n) for n in names):
        return names
    with open(path, "rb") as f:
        lines = f.readlines()
    size = -(-len(lines) // parts)
    chunks = [lines[i:i + size] for i in range(0, len(lines), size)]
    for name, chunk in zip(names, reversed(chunks)):  # the newest lines in access.log
        data = b"".join(chunk)
        if name.endswith(".gz"):
            with gzip.open(name, "wb", compresslevel=6) as f:
                f.write(data)
        else:
            with open(name, "wb") as f:
                f.write(data)
    return names


def row(what, seconds, against=None, target=None):
    text = f"{what:58} {seconds * 1e3:8.0f} ms"
    if against:
        ratio = seconds / against
        text += f" {ratio:6.2f}x"
        if target:
            text += f"   ({'met' if ratio <= target else 'NOT met'}: at most {target}x)"
    print(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--lines", type=int, default=1000000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--logs", default=os.path.join(HERE, "out", "logs"), help="folder of the generated logs")
    args = ap.parse_args()
    path = ensure_log(args.logs, args.lines, args.seed)
    gz = make_gzip(path, path + ".gz")
    rotated = make_rotated_set(path, os.path.join(args.logs, f"rotated-n{args.lines}-s{args.seed}"))
    print(f"log: {path} ({args.lines:,} lines, {os.path.getsize(path) / 2**20:.0f} MB; "
          f"gzip {os.path.getsize(gz) / 2**20:.0f} MB); load average {os.getloadavg()[0]:.1f}")
    r = args.repeat

    print("\n-- gzip decompressors, whole file in 1 MB blocks")
    zcat = best(r, wall(["zcat", gz]))
    row("zcat > /dev/null", zcat)
    for name in ("zlib (gzip module)", "ISA-L (isal.igzip)", "zlib-ng (gzip_ng)", "zlib-ng on a thread",
                 "ISA-L on a thread"):
        try:
            row(name, best(r, child(DECOMPRESS, name, gz)), zcat)
        except subprocess.CalledProcessError:
            print(f"{name:58} (not installed)")

    print("\n-- ngx() of other sources against ngx() of the path")
    by_path = best(r, child(SCAN, "path", path))
    row("AccessLog(path).ngx()", by_path)
    row("files=TextIOWrapper(sys.stdin.buffer), a pipe", best(r, child(SCAN, "stdin", "-", pipe_from=path)),
        by_path, 1.2)
    row("files=sys.stdin itself, a pipe (lines end at \\n only)", best(r, child(SCAN, "sys.stdin", "-", pipe_from=path)),
        by_path)
    row('AccessLog(files=gzip.open(gz, "rt")).ngx()', best(r, child(SCAN, "gzip.open rt", gz)), by_path)
    row("AccessLog(files=zlib-ng stream on a thread).ngx()", best(r, child(SCAN, "zlib-ng", gz)), by_path)

    print("\n-- the command (whole processes)")
    module = best(r, wall([sys.executable, "-c", "import accesslog,sys; accesslog.AccessLog(sys.argv[1]).ngx()",
                           path]))
    row("python -c 'import accesslog; AccessLog(FILE).ngx()'", module)
    row("accesslog-report FILE", best(r, wall([SCRIPT, path])), module, 1.2)
    row("cat FILE | accesslog-report", best(r, wall(f"cat {path} | {SCRIPT}", shell=True)), module, 1.2)
    row("accesslog-report FILE.gz", best(r, wall([SCRIPT, gz])), zcat, 1.2)
    parts = best(r, wall(f"zcat {' '.join(rotated[1:])} > /dev/null; cat {rotated[0]} > /dev/null", shell=True))
    row("zcat of the 14 compressed parts + cat of the plain one", parts)
    row("accesslog-report access.log* (15 files)", best(r, wall([SCRIPT, *rotated])), parts, 1.2)


if __name__ == "__main__":
    main()
