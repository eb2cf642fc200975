"""The scans beside a busy Python thread, as in a threaded panel process: ratios of one run.

    python bench/busy_thread.py [--lines 1000000] [--repeat 5] [--workers N]

For each scan of a generated log (kept in bench/out/logs, as bench/run.py keeps them), in one
fresh interpreter, alternating:
- the scan alone, and the scan while another thread runs a pure-Python loop;
- the pace of that loop (iterations per second) alone, and while a scan runs.
Prints the fastest wall-clock time of each, the ratio "with a busy thread / alone" (target: at
most 1.3x) and the share of its idle pace that the busy thread keeps (target: at least 50%).
Also times how long a scan takes to stop after SIGINT, in the middle of a log and of a line
without end (/dev/zero; target: at most 100 ms).
`--workers N` sets the scans' number of threads on a large file (`_scan_limits(workers=N)`;
by default as many as the cores for `ngx()`, one for `ngx_path()`).
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import generate  # noqa: E402

CHILD = r"""
import sys, threading, time
import accesslog
path, name, repeat = sys.argv[1], sys.argv[2], int(sys.argv[3])
if len(sys.argv) > 4:
    accesslog._scan_limits(workers=int(sys.argv[4]))

def scan():
    log = accesslog.AccessLog(path)
    t = time.perf_counter()
    getattr(log, name)()
    return time.perf_counter() - t

def loop(stop, out):
    n = 0
    t = time.perf_counter()
    while not stop.is_set():
        n += 1
    out.append(n / (time.perf_counter() - t))

def with_busy(work):
    stop, out = threading.Event(), []
    th = threading.Thread(target=loop, args=(stop, out))
    th.start()
    time.sleep(0.02)
    r = work()
    stop.set()
    th.join()
    return r, out[0]

def idle_pace(seconds):
    stop, out = threading.Event(), []
    th = threading.Thread(target=loop, args=(stop, out))
    th.start()
    time.sleep(seconds)
    stop.set()
    th.join()
    return out[0]

alone, busy, pace_idle, pace_busy = [], [], [], []
scan()  # (the file in the cache)
for _ in range(repeat):
    alone.append(scan())
    t, pace = with_busy(scan)
    busy.append(t)
    pace_busy.append(pace)
    pace_idle.append(idle_pace(t))
print(min(alone), min(busy), max(pace_idle), sorted(pace_busy)[len(pace_busy) // 2])
"""

STOP = r"""
import accesslog, os, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
log = accesslog.AccessLog(sys.argv[1])
sent = []
def fire():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(float(sys.argv[2]), fire).start()
try:
    log.ngx()
    print("ended")
except KeyboardInterrupt:
    print(time.monotonic() - sent[0])
"""


def ensure_log(logs, lines, seed):
    os.makedirs(logs, exist_ok=True)
    path = os.path.join(logs, "clean-n%d-s%d.log" % (lines, seed))  # (named as bench/run.py names it)
    if not os.path.exists(path):
        generate.write_log(path, lines, seed=seed)
    return path


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--lines", type=int, default=1000000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--logs", default=os.path.join(HERE, "out", "logs"), help="folder of the generated logs")
    ap.add_argument("--workers", type=int, help="threads of a scan of a large file (default: the module's)")
    args = ap.parse_args()
    path = ensure_log(args.logs, args.lines, args.seed)
    print(f"log: {path} ({args.lines:,} lines, {os.path.getsize(path) / 2**20:.0f} MB)")
    print(f"{'scan':10} {'alone':>9} {'busy':>9} {'ratio':>7} {'busy pace kept':>15}")
    for name in ("ngx", "ngx_path"):
        workers = [] if args.workers is None else [str(args.workers)]
        r = subprocess.run([sys.executable, "-c", CHILD, path, name, str(args.repeat)] + workers,
                           capture_output=True, text=True, check=True)
        alone, busy, idle, pace = map(float, r.stdout.split()[-4:])
        ratio, kept = busy / alone, pace / idle
        print(f"{name:10} {alone * 1e3:7.1f}ms {busy * 1e3:7.1f}ms {ratio:6.2f}x {kept:14.0%}"
              f"   ({'met' if ratio <= 1.3 and kept >= 0.5 else 'NOT met'})")
    for source, delay in ((path, 0.05), ("/dev/zero", 0.3)):
        delays = []
        for _ in range(5):
            r = subprocess.run([sys.executable, "-c", STOP, source, str(delay)], capture_output=True, text=True,
                               timeout=60)
            out = r.stdout.split()
            delays.append(float(out[-1]) if out and out[-1] != "ended" else float("nan"))
        worst = max(delays)
        print(f"stop after SIGINT, {os.path.basename(source)}: worst of 5 {worst * 1e3:.0f} ms"
              f"   ({'met' if worst <= 0.1 else 'NOT met'})")


if __name__ == "__main__":
    main()
