"""A long edit log in the real window (under Xvfb, the software renderer): time from
"open" to the full point budget of a generated project, without an edit log and with
one of 200 lasso operations (20 groups of 10, drawn on the view the project opens with,
as bench/page_edit_bench.py makes them), the two opened in turns, each in a fresh
program. The aim: with the log within 1.3 x of without.

Usage: .venv/bin/python3 bench/page_edit_window.py [--points N] [--rounds R]
"""
from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys

from page_bench import OUT, ensure_project, run_bench_window


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        return subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24 -noreset", sys.executable, __file__,
                                "--points", str(args.points), "--rounds", str(args.rounds)])
    plain = ensure_project(args.points)
    logged = OUT / f"page_{args.points}_log.pcproj"
    shutil.copy(plain, logged)
    made = run_bench_window("page_edit_window", {"project": str(plain), "logProject": str(logged)}, 900)
    print(f"log of {made['logOperations']} operations written into {logged.name}", file=sys.stderr, flush=True)
    times: dict[str, list[float]] = {"without": [], "with": []}
    for _ in range(args.rounds):
        for name, project in (("without", plain), ("with", logged)):
            r = run_bench_window("page_edit_window", {"project": str(project)}, 900)
            if r["fullBudgetMs"] is None or (name == "with") != (r["edits"] > 0):
                print(f"run {name} did not reach the full budget with the log as meant: {r}", file=sys.stderr)
                return 1
            times[name].append(r["fullBudgetMs"] / 1000)
    without, with_log = statistics.median(times["without"]), statistics.median(times["with"])
    print(f"points {args.points:,}, point budget {r['budget']:,}, {args.rounds} rounds, each project opened in a fresh program")
    print(f"time to the full budget without a log   {without:6.2f} s  (median; runs {', '.join(f'{t:.2f}' for t in times['without'])})")
    print(f"time to the full budget with the log    {with_log:6.2f} s  (median; runs {', '.join(f'{t:.2f}' for t in times['with'])})")
    print(f"with / without                          {with_log / without:6.2f} x  (aim: 1.3 x at most)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
