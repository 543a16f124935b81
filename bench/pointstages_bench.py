"""Whole-file reads through pointstages beside laspy's own read of the same file.

Generates a format-7 cloud with synthcloud (cached in bench/out/) as LAZ and as LAS, then
reads each whole, in a fresh subprocess per measurement so each memory peak is its own:

- readers.las (pointstages): one structured array with PDAL's dimension names and types;
- laspy.read: the packed records (laspy decodes LAZ with lazrs, in parallel).

Reported per file and reader: the best time over --repeat runs, Mpts/s, the bytes per point
of the array handed to the caller, and the process's peak resident memory per point.

Usage: .venv/bin/python3 bench/pointstages_bench.py [--points N] [--repeat R]
Prints a table; the figures are not checked against targets here.
"""
from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path

from measure import fastest_run

ROOT = Path(__file__).resolve().parents[1]
OUT = ROOT / "bench" / "out"
PYTHON = sys.executable

# Runs in a child: read the file one way, print seconds, points, array bytes, peak RSS.
CHILD = r"""
import json, resource, sys, time
sys.path[:0] = [sys.argv[3] + "/modules", sys.argv[3] + "/tools"]
import laspy
from pointstages import Reader
path, how = sys.argv[1], sys.argv[2]
t = time.perf_counter()
if how == "pointstages":
    p = Reader.las(filename=path).pipeline()
    n = p.execute()
    nbytes = p.arrays[0].nbytes
else:
    las = laspy.read(path)
    n = len(las.points)
    nbytes = las.points.array.nbytes
sec = time.perf_counter() - t
print(json.dumps({"seconds": sec, "points": n, "bytes": nbytes, "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}))
"""


def sample(points: int) -> tuple[Path, Path]:
    OUT.mkdir(parents=True, exist_ok=True)
    laz, las = OUT / f"ps_{points}.laz", OUT / f"ps_{points}.las"
    if not laz.exists():
        subprocess.run([PYTHON, str(ROOT / "tools" / "synthcloud"), str(laz), "--points", str(points),
                        "--format", "7", "--seed", "3"], check=True, stdout=subprocess.DEVNULL)
    if not las.exists():
        subprocess.run([PYTHON, "-c", "import laspy,sys; laspy.read(sys.argv[1]).write(sys.argv[2])", str(laz), str(las)],
                       check=True)
    return laz, las


def measure(path: Path, how: str, repeat: int) -> dict:
    runs = []
    for _ in range(repeat):
        out = subprocess.run([PYTHON, "-c", CHILD, str(path), how, str(ROOT)], check=True, capture_output=True, text=True)
        runs.append(json.loads(out.stdout))
    return fastest_run(runs, "peak")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--points", type=int, default=2_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    print(f"{'file':<6} {'reader':<12} {'points':>10} {'s':>7} {'Mpts/s':>8} {'B/pt array':>11} {'B/pt peak':>10}")
    for path in sample(args.points):
        for how in ("pointstages", "laspy"):
            r = measure(path, how, args.repeat)
            n = r["points"]
            print(f"{path.suffix[1:]:<6} {how:<12} {n:>10} {r['seconds']:>7.3f} {n / r['seconds'] / 1e6:>8.2f} "
                  f"{r['bytes'] / n:>11.1f} {r['peak'] / n:>10.1f}")


if __name__ == "__main__":
    main()
