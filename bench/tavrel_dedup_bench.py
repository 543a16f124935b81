"""tavrel's duplicate marking (`dedup_classify`) on N generated points.

The cloud is a 1 km x 1 km x 50 m box of uniform points, a fifth of them
repeated with sub-voxel jitter so that the marking has work to do, classes
drawn from 0, 1, 2 and 7 with a few deleted points. Each run reports
Mpts/s and the peak memory of the call per point: the process's peak RSS is
reset (/proc/self/clear_refs) just before the call, so the peak is the call's
own above the input arrays.

"packed" is the usual route (voxel key and priority packed into one 64-bit
integer, grouped in tavrel's compiled core); "wide" moves one point 10^10 km
away, so that the core packs each point into 128 bits instead of 64.

The reference measured in the same run: `np.sort` of the packed voxel keys of
the same points (voxel * 3 + priority of every point that takes part, formed
in numpy beforehand); "vs sort" is the route's rate over that sort's rate. On a
shared machine the load changes from one moment to the next, so every
repetition times the sort right before the route, and each row's ratio
compares the two of that repetition; the last lines give the lowest and the
median ratio per size and route. A small untimed run of each comes first.
`--busy N` runs N busy loops of its own beside the measurements, to see the
figures on a loaded machine; the load average is printed before and after.

Usage: .venv/bin/python3 bench/tavrel_dedup_bench.py [--points N ...] [--voxel V] [--repeat R]
       [--route packed|wide|both] [--busy N]
Prints a table; the figures are not checked against targets here.
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "modules"))

from tavrel import DELETE_CLASS, DUPLICATE_CLASS, NOISE_CLASS, dedup_classify  # noqa: E402

SEED = 20261216
DUP_FRACTION = 0.2
OUTLIER_X = 1e13
WARM_UP_POINTS = 200_000


def rss_field(name: str) -> int:
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"{name} missing from /proc/self/status")


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w", encoding="ascii") as f:
        f.write("5")


def make_cloud(n: int, voxel: float) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    rng = np.random.default_rng(SEED)
    n_dup = int(n * DUP_FRACTION)
    n_base = n - n_dup
    src = rng.integers(0, n_base, n_dup)
    cols = []
    for extent in (1000.0, 1000.0, 50.0):
        c = np.empty(n, dtype=np.float64)
        c[:n_base] = rng.uniform(0.0, extent, n_base)
        c[n_base:] = c[src] + rng.uniform(-voxel / 4, voxel / 4, n_dup)
        cols.append(c)
    classes = rng.choice(np.array([0, 1, 2, 2, 2, 7], dtype=np.uint8), size=n)
    classes[rng.integers(0, n, n // 100)] = DELETE_CLASS
    return cols[0], cols[1], cols[2], classes


def packed_keys(x: np.ndarray, y: np.ndarray, z: np.ndarray, classes: np.ndarray, voxel: float) -> np.ndarray:
    """Voxel * 3 + priority of every point that takes part."""
    take = np.flatnonzero((classes != DELETE_CLASS) & (classes != DUPLICATE_CLASS))
    key: np.ndarray | None = None
    for coord in (x, y, z):
        cells = np.floor(coord[take] / voxel).astype(np.int64)
        lo = cells.min()
        cells -= lo
        key = cells if key is None else key * (int(cells.max()) + 1) + cells
    cls = classes[take]
    prio = np.where(cls == NOISE_CLASS, 1, np.where((cls == 0) | (cls == 1), 2, 0))
    return key * 3 + prio


def sort_seconds(keys: np.ndarray) -> float:
    t0 = time.perf_counter()
    np.sort(keys)
    return time.perf_counter() - t0


def measure(x: np.ndarray, y: np.ndarray, z: np.ndarray, classes: np.ndarray, voxel: float) -> tuple[float, int, int]:
    c = classes.copy()
    base = rss_field("VmRSS")
    reset_peak()
    t0 = time.perf_counter()
    marked = dedup_classify(x, y, z, c, voxel)
    seconds = time.perf_counter() - t0
    return seconds, rss_field("VmHWM") - base, marked


def busy_loops(count: int) -> list[subprocess.Popen[bytes]]:
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def print_load(when: str) -> None:
    print(f"load average {when}: " + " ".join(f"{v:.1f}" for v in os.getloadavg()))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--points", type=int, nargs="+", default=[10_000_000, 30_000_000])
    ap.add_argument("--voxel", type=float, default=0.01)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--route", choices=["packed", "wide", "both"], default="both")
    ap.add_argument("--busy", type=int, default=0, help="busy loops to run beside the measurements")
    args = ap.parse_args()

    loops = busy_loops(args.busy)
    try:
        print_load(f"with {args.busy} busy loops, before")
        run(args)
        print_load("after")
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


def warm_up(voxel: float) -> None:
    """One untimed call of each on a small cloud: the first parallel call of a
    process also starts the thread team, which no later call pays."""
    x, y, z, classes = make_cloud(WARM_UP_POINTS, voxel)
    np.sort(packed_keys(x, y, z, classes, voxel))
    dedup_classify(x, y, z, classes, voxel)


def run(args: argparse.Namespace) -> None:
    routes = ["packed", "wide"] if args.route == "both" else [args.route]
    warm_up(args.voxel)
    print(f"{'route':8} {'points':>12} {'marked':>12} {'seconds':>9} {'Mpts/s':>8} {'peak B/pt':>10} {'sort s':>8} {'sort Mpts/s':>11} {'vs sort':>8}")
    ratios: dict[tuple[str, int], list[float]] = {}
    for n in args.points:
        t0 = time.perf_counter()
        x, y, z, classes = make_cloud(n, args.voxel)
        keys = packed_keys(x, y, z, classes, args.voxel)
        print(f"generated {n:,} points in {time.perf_counter() - t0:.1f} s", file=sys.stderr)
        for route in routes:
            kept_x = x[0]
            if route == "wide":
                x[0] = OUTLIER_X
            for _ in range(args.repeat):
                sorted_in = sort_seconds(keys)
                seconds, peak, marked = measure(x, y, z, classes, args.voxel)
                ratio = sorted_in / seconds
                ratios.setdefault((route, n), []).append(ratio)
                print(
                    f"{route:8} {n:12,} {marked:12,} {seconds:9.3f} {n / seconds / 1e6:8.2f} {peak / n:10.1f}"
                    f" {sorted_in:8.3f} {n / sorted_in / 1e6:11.2f} {ratio:8.2f}"
                )
            x[0] = kept_x
        del x, y, z, classes, keys
    for (route, n), r in ratios.items():
        print(f"{route:8} {n:12,} vs sort: lowest {min(r):.2f}, median {float(np.median(r)):.2f} over {len(r)} runs")


if __name__ == "__main__":
    main()
