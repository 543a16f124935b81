"""The page's memory over project switches in the real window (under Xvfb, the software
renderer): a small project is opened, then a large one and the small one again, `rounds`
times. At each opening, once the page says it is fully loaded, the resident size of the
program's web processes is read (the lowest over a few still seconds: freed memory goes
back to the system a moment later). Printed per round: what the large project added on
top of the small one, and what the page still holds with the small one open again, beside
what it held after the first switch (the reference, same run): after ten switches the
page should hold no more than after one.

Usage: .venv/bin/python3 bench/page_memory_bench.py [--large N] [--small N] [--rounds R] [--hold-ms MS]
"""
from __future__ import annotations

import argparse
import contextlib
import os
import subprocess
import sys
import threading
import time

from page_bench import OUT, ensure_project, run_bench_window, web_process_rss_mb


class Timeline(threading.Thread):
    """(time, MB) of the web processes of the program it follows, every 50 ms until stopped."""

    def __init__(self) -> None:
        super().__init__(daemon=True)
        self.parent, self.samples, self.stop = 0, [], threading.Event()

    @contextlib.contextmanager
    def following(self, parent: int):
        self.parent = parent
        self.start()
        try:
            yield
        finally:
            self.stop.set()
            self.join()

    def run(self) -> None:
        while not self.stop.is_set():
            self.samples.append((time.time(), web_process_rss_mb(self.parent)))
            time.sleep(0.05)

    def lowest(self, mark: dict) -> float:
        """The lowest reading while the page held still after `mark` (ms since the epoch)."""
        span = [mb for t, mb in self.samples if mark["at"] / 1000 <= t <= mark["until"] / 1000]
        if not mark["ok"] or not span:
            raise SystemExit(f"an opening did not finish or was not sampled: {mark}")
        return min(span)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--large", type=int, default=10_000_000)
    parser.add_argument("--small", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--hold-ms", type=int, default=4000, help="how long the page holds still after each opening")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        return subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24 -noreset", sys.executable, __file__,
                                "--large", str(args.large), "--small", str(args.small), "--rounds", str(args.rounds),
                                "--hold-ms", str(args.hold_ms)])
    large, small = ensure_project(args.large), ensure_project(args.small)
    timeline = Timeline()
    marks = run_bench_window("page_memory", {"large": str(large), "small": str(small), "rounds": args.rounds,
                                             "hold": args.hold_ms}, 3600, watch=timeline.following)
    base = timeline.lowest(marks["start"])
    rounds = [(timeline.lowest(r["large"]), timeline.lowest(r["small"])) for r in marks["rounds"]]
    added = rounds[0][0] - base
    after_one = rounds[0][1]
    print(f"large {args.large:,} points ({marks['rounds'][0]['large']['visiblePoints']:,} drawn), small {args.small:,}; "
          f"web processes' resident MB, lowest over {args.hold_ms / 1000:.1f} s once fully loaded")
    print(f"small project first opened {base:8.0f}")
    print(f"{'round':>5} {'large open':>10} {'small again':>11} {'kept':>6} {'of added':>8} {'vs round 1':>10}")
    for i, (big, again) in enumerate(rounds, 1):
        print(f"{i:>5} {big:>10.0f} {again:>11.0f} {again - base:>6.0f} {(again - base) / added:>8.0%} {again / after_one:>10.2f}")
    print(f"after {args.rounds} switches the page holds {rounds[-1][1]:.0f} MB, after one {after_one:.0f} MB: "
          f"{rounds[-1][1] / after_one:.2f} x (aim: 1.0 x at most, within the noise)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
