"""What the time view costs: the scans of one log with and without `AccessLog.timeline`.

    python bench/time_view.py [--lines 1000000] [--repeat 7]

In one fresh interpreter, alternating, each scan of a generated log (kept in bench/out/logs,
as bench/run.py keeps them) without the time view and with it. Prints the fastest wall-clock
time of each and the ratio "with / without" (target: no measurable cost when it is not asked
for: the scan without it is the one bench/run.py times; with it, within a few per cent).
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from busy_thread import ensure_log  # noqa: E402

CHILD = r"""
import sys, time
import accesslog
path, name, repeat = sys.argv[1], sys.argv[2], int(sys.argv[3])

def scan(timeline):
    log = accesslog.AccessLog(path)
    log.timeline = timeline
    t = time.perf_counter()
    getattr(log, name)()
    return time.perf_counter() - t, log.timeline

scan(None)  # (the file in the cache)
without, with_view = [], []
for _ in range(repeat):
    without.append(scan(None)[0])
    t, hours = scan({})
    with_view.append(t)
print(len(hours), min(without), min(with_view))
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--lines", type=int, default=1000000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--logs", default=os.path.join(HERE, "out", "logs"), help="folder of the generated logs")
    args = ap.parse_args()
    path = ensure_log(args.logs, args.lines, args.seed)
    print(f"log: {path} ({args.lines:,} lines, {os.path.getsize(path) / 2**20:.0f} MB)")
    print(f"{'scan':10} {'hours':>6} {'without':>9} {'with':>9} {'ratio':>7}")
    for name in ("ngx", "ngx_path"):
        r = subprocess.run([sys.executable, "-c", CHILD, path, name, str(args.repeat)], capture_output=True,
                           text=True, check=True)
        hours, without, with_view = r.stdout.split()[-3:]
        without, with_view = float(without), float(with_view)
        print(f"{name:10} {int(hours):6} {without * 1e3:7.1f}ms {with_view * 1e3:7.1f}ms "
              f"{with_view / without:6.2f}x")


if __name__ == "__main__":
    main()
