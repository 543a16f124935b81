"""The page's memory over project switches in the real window (under Xvfb, the software
renderer): a small project is opened, then a large one and the small one again, `rounds`
times. At each opening, once the page says it is fully loaded, it holds still while the
resident size of the program's web processes is read (the lowest over a few seconds:
freed memory goes back to the system a moment later). Printed per round: what the large
project added on top of the small one, and what the page still holds with the small one
open again, beside what it held after the first switch (the reference, same run): after
ten switches the page should hold no more than after one.

Usage: .venv/bin/python3 bench/page_memory_bench.py [--large N] [--small N] [--rounds R] [--hold-ms MS]
"""
from __future__ import annotations

import argparse
import contextlib
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from page_bench import ensure_project, run_bench_window, web_process_rss_mb

# What the page says on its console when it holds still (bench/page_memory.js).
STILL = re.compile(r"page-memory: still (\d+)")
# The driver's answer: how many holds it has ended, in a file of this many digits.
RELEASE_DIGITS = 8
READ_EVERY_SECONDS = 0.05


class StillReadings(threading.Thread):
    """The page's memory at each moment it holds still. The page says on its console that it
    holds still, the K-th time; the web processes' resident size is then read, every 50 ms
    for `hold` seconds (once at least, however long a reading takes), and the page let go
    on: the file `release` then counts K + 1."""

    def __init__(self, hold: float, release: Path) -> None:
        super().__init__(daemon=True)
        self.hold, self.release = hold, release
        self.readings: dict[int, list[float]] = {}
        self.stop = threading.Event()
        self.let_go(0)

    def let_go(self, count: int) -> None:
        part = self.release.with_name(self.release.name + ".part")
        part.write_text(f"{count:0{RELEASE_DIGITS}d}")
        os.replace(part, self.release)

    @contextlib.contextmanager
    def following(self, program: int, log: Path):
        self.program, self.log = program, log
        self.start()
        try:
            yield
        finally:
            self.stop.set()
            self.join()

    def run(self) -> None:
        with self.log.open(errors="replace") as log:
            pending = ""
            while not self.stop.is_set():
                pending += log.read()
                *lines, pending = pending.split("\n")
                for line in lines:
                    if still := STILL.search(line):
                        self.read_still(int(still.group(1)))
                self.stop.wait(READ_EVERY_SECONDS)

    def read_still(self, k: int) -> None:
        start, readings = time.monotonic(), []
        while (not readings or time.monotonic() - start < self.hold) and not self.stop.is_set():
            readings.append(web_process_rss_mb(self.program))
            self.stop.wait(READ_EVERY_SECONDS)
        self.readings[k] = readings
        self.let_go(k + 1)

    def lowest(self, mark: dict) -> float:
        """The lowest reading while the page held still after an opening."""
        span = self.readings.get(mark["still"], [])
        if not mark["ok"] or not span:
            raise SystemExit(f"an opening did not finish or was not read: {mark}")
        return min(span)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--large", type=int, default=10_000_000)
    parser.add_argument("--small", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--hold-ms", type=int, default=4000, help="how long the page's memory is read while it holds still after each opening")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        return subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24 -noreset", sys.executable, __file__,
                                "--large", str(args.large), "--small", str(args.small), "--rounds", str(args.rounds),
                                "--hold-ms", str(args.hold_ms)])
    large, small = ensure_project(args.large), ensure_project(args.small)
    with tempfile.TemporaryDirectory() as tmp:
        stills = StillReadings(args.hold_ms / 1000, Path(tmp) / "released")
        marks = run_bench_window("page_memory", {"large": str(large), "small": str(small), "rounds": args.rounds,
                                                 "release": {"path": str(stills.release), "bytes": RELEASE_DIGITS}},
                                 3600, watch=stills.following)
    if "start" not in marks:  # the page's run failed, or its web process ended
        raise SystemExit(f"the page's run did not finish: {marks}")
    base = stills.lowest(marks["start"])
    rounds = [(stills.lowest(r["large"]), stills.lowest(r["small"])) for r in marks["rounds"]]
    added = rounds[0][0] - base
    after_one = rounds[0][1]
    print(f"large {args.large:,} points ({marks['rounds'][0]['large']['visiblePoints']:,} drawn), small {args.small:,}; "
          f"web processes' resident MB, lowest over {args.hold_ms / 1000:.1f} s once fully loaded")
    print(f"small project first opened {base:8.0f}")
    print(f"{'round':>5} {'large open':>10} {'small again':>11} {'kept':>6} {'of added':>8} {'vs round 1':>10}")
    for i, (big, again) in enumerate(rounds, 1):
        # A large project too small to add anything (a tiny run's) has no share to tell.
        share = f"{(again - base) / added:>8.0%}" if added > 0 else f"{'-':>8}"
        print(f"{i:>5} {big:>10.0f} {again:>11.0f} {again - base:>6.0f} {share} {again / after_one:>10.2f}")
    print(f"after {args.rounds} switches the page holds {rounds[-1][1]:.0f} MB, after one {after_one:.0f} MB: "
          f"{rounds[-1][1] / after_one:.2f} x (aim: 1.0 x at most, within the noise)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
