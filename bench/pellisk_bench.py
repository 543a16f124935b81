"""pellisk's parallel drivers on large point blocks, beside a plain streaming read.

Generates a block of N points (int32 record coordinates at millimetre scale, uint16
intensities, uint8 classes, and the float64 real coordinates formed from them) in
front of a perspective camera, in file order as a COPC file holds them: runs of
NODE_POINTS points from one octree cell each. Then times apply_groups_raw and apply_groups_f64 at
1, 2 and all threads (through tavrel's apply_*_culled, unculled) on five edit logs:

- box+bands: one lasso over the whole viewport with a clip box, a depth band and an
  intensity range (the cheap tests decide every point);
- lasso-10 and lasso-500: one lasso outline of 10 or 500 vertices over about a
  third of the view;
- small-lasso: one 10-vertex lasso over about 1 % of the view (what culling is for);
- 10-groups: ten groups of a 10-vertex lasso each, with excluded classes.

Each figure is the best of --repeat runs, in million points per second; the class
array is restored before each run.

On the most threads three runs then take turns for --pairs rounds, so that a load
that comes and goes falls on all three alike: the reference, a streaming pass over
every array the driver reads (numpy's max of each, one slice per thread), the floor
no kernel reading those arrays can beat ("floor"); the edit route's step unculled;
and the same step culled (tavrel's apply_*_culled with the log's CullPrep, blocks of
CULL_BLOCK points). "x floor" is how many times slower than the floor the unculled
and the culled step run, "c/u" the culled rate over the unculled one (1 or more:
culling costs nothing). Run it beside other all-core work as well as on an idle
machine.

Usage: .venv/bin/python3 bench/pellisk_bench.py [--points N] [--repeat R] [--threads 1,2,8] [--pairs P] [--logs a,b]
Prints a table; the figures are not checked against targets here.
"""
from __future__ import annotations

import argparse
import math
import os
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, Callable

import numpy as np

from measure import best_seconds, best_seconds_interleaved

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "modules"))

import pellisk  # noqa: E402
import tavrel  # noqa: E402

SEED = 20261216
SCALE = (0.001, 0.001, 0.001)
OFFSET = (512000.0, 4120000.0, 100.0)
ORIGIN = (512000.0, 4120000.0, 100.0)
VIEWPORT = 1000.0
# A 100 x 100 x 100 cube of points, 50 to 150 units in front of the camera.
HALF_SIDE_MM = 50_000
NEAR_MM, FAR_MM = -150_000, -50_000
GENERATE_CHUNK = 10_000_000  # a multiple of NODE_POINTS
NODE_POINTS = 50_000
CELLS_PER_AXIS = 8


def perspective(fov_deg: float = 60.0, near: float = 0.1, far: float = 1000.0) -> list[float]:
    """Column-major OpenGL perspective projection, aspect 1."""
    f = 1.0 / math.tan(math.radians(fov_deg) / 2.0)
    return [f, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) / (near - far), -1,
            0, 0, 2 * far * near / (near - far), 0]


IDENTITY = [1.0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]


def outline(vertices: int, cx: float, cy: float, radius: float) -> list[list[float]]:
    """A hand-drawn-like lasso: a closed curve whose radius wobbles by 15 %."""
    angles = np.linspace(0.0, 2.0 * np.pi, vertices, endpoint=False)
    radii = radius * (1.0 + 0.15 * np.sin(5.0 * angles))
    return np.column_stack([cx + radii * np.cos(angles), cy + radii * np.sin(angles)]).tolist()


def lasso(polygon: list[list[float]], **extra: Any) -> dict[str, Any]:
    return {"op": "add", "view": IDENTITY, "proj": perspective(), "width": VIEWPORT,
            "height": VIEWPORT, "polygon": polygon, **extra}


def edit_logs() -> dict[str, list[dict[str, Any]]]:
    whole_view = [[0.0, 0.0], [VIEWPORT, 0.0], [VIEWPORT, VIEWPORT], [0.0, VIEWPORT]]
    # Clip box: |x|, |y| <= 40 and z in [-140, -60] (origin-relative).
    clip = [1 / 80, 0, 0, 0, 0, 1 / 80, 0, 0, 0, 0, 1 / 80, 0, 0, 0, 100 / 80, 1]
    centre = VIEWPORT / 2
    ten = [{"targetClass": 10 + g,
            "ops": [lasso(outline(10, centre + 120 * math.cos(g), centre + 120 * math.sin(g), 250),
                          excludeClasses=[g % 4, 64])]}
           for g in range(10)]
    return {
        "box+bands": [{"targetClass": 7, "ops": [lasso(whole_view, clip=clip, bandNear=70.0, bandFar=130.0,
                                                       intMin=1000, intMax=60000)]}],
        "lasso-10": [{"targetClass": 7, "ops": [lasso(outline(10, centre, centre, 300))]}],
        "lasso-500": [{"targetClass": 7, "ops": [lasso(outline(500, centre, centre, 300))]}],
        "small-lasso": [{"targetClass": 7, "ops": [lasso(outline(10, centre + 100, centre - 60, 50))]}],
        "10-groups": ten,
    }


def generate(n: int) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(SEED)
    arrays = {
        "Xr": np.empty(n, dtype=np.int32), "Yr": np.empty(n, dtype=np.int32), "Zr": np.empty(n, dtype=np.int32),
        "Iarr": np.empty(n, dtype=np.uint16), "C": np.empty(n, dtype=np.uint8),
        "X": np.empty(n, dtype=np.float64), "Y": np.empty(n, dtype=np.float64), "Z": np.empty(n, dtype=np.float64),
        "I": np.empty(n, dtype=np.float64),
    }
    for a in range(0, n, GENERATE_CHUNK):
        b = min(a + GENERATE_CHUNK, n)
        m = b - a
        node = np.arange(m) // NODE_POINTS
        for key, low in (("Xr", -HALF_SIDE_MM), ("Yr", -HALF_SIDE_MM), ("Zr", NEAR_MM)):
            cell = 2 * HALF_SIDE_MM // CELLS_PER_AXIS
            corner = low + cell * rng.integers(0, CELLS_PER_AXIS, node[-1] + 1)
            arrays[key][a:b] = corner[node] + rng.integers(0, cell, m, dtype=np.int32)
        arrays["Iarr"][a:b] = rng.integers(0, 65535, m, dtype=np.uint16)
        arrays["C"][a:b] = rng.integers(0, 6, m, dtype=np.uint8)
        for axis, key in enumerate("XYZ"):
            arrays[key][a:b] = arrays[key + "r"][a:b] * SCALE[axis] + OFFSET[axis]
        arrays["I"][a:b] = arrays["Iarr"][a:b]
    return arrays


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=30_000_000)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--threads", default=f"1,2,{os.cpu_count() or 1}")
    parser.add_argument("--pairs", type=int, default=5, help="rounds of floor, unculled and culled step, taking turns")
    parser.add_argument("--logs", default=",".join(edit_logs()), help="the edit logs to run, by name")
    args = parser.parse_args()
    n = args.points
    threads = sorted({max(1, int(t)) for t in args.threads.split(",")})

    print(f"generating {n:,} points ...", file=sys.stderr)
    arrays = generate(n)
    classes = arrays["C"].copy()

    def restore() -> None:
        np.copyto(arrays["C"], classes)

    def mpts(seconds: float) -> str:
        return f"{n / seconds / 1e6:9.1f}"

    reads = {"raw": ["Xr", "Yr", "Zr", "Iarr", "C"], "f64": ["X", "Y", "Z", "I", "C"]}
    workers = max(threads)
    pool = ThreadPoolExecutor(workers)
    slices = [slice(n * i // workers, n * (i + 1) // workers) for i in range(workers)]

    def stream(keys: list[str]) -> None:
        """numpy's reductions release the interpreter lock: one slice of every array per thread."""
        list(pool.map(lambda s: [arrays[k][s].max() for k in keys], slices))

    print(f"points {n:,}; threads {threads}; Mpts/s, best of {args.repeat}; on {workers} threads "
          f"floor, unculled and culled in turns, best of {args.pairs} rounds")
    header = "".join(f"{f'{t} thr':>10s}" for t in threads)
    print(f"{'path':4s} {'edit log':12s}{header}  changed     floor  x floor    culled    c/u  x floor")
    logs = edit_logs()
    for name in args.logs.split(","):
        groups = logs[name]
        flat = pellisk.flatten(groups)
        prep = tavrel.prep_cull(flat)
        for path in ("raw", "f64"):
            def step(t: int, cull: Any) -> Callable[[], None]:
                if path == "raw":
                    return lambda: tavrel.apply_raw_culled(pellisk, arrays["Xr"], arrays["Yr"], arrays["Zr"], SCALE, OFFSET,
                                                           arrays["Iarr"], arrays["C"], ORIGIN, flat, cull, t)
                return lambda: tavrel.apply_f64_culled(pellisk, arrays["X"], arrays["Y"], arrays["Z"], arrays["I"],
                                                       arrays["C"], ORIGIN, flat, cull, t)

            cells = [mpts(best_seconds(step(t, None), args.repeat, restore)) for t in threads]
            changed = np.count_nonzero(arrays["C"] != classes) / n
            after_unculled = arrays["C"].copy()
            floor, unculled, culled = best_seconds_interleaved(
                [lambda: stream(reads[path]), step(workers, None), step(workers, prep)], args.pairs, restore)
            if not np.array_equal(arrays["C"], after_unculled):
                sys.exit(f"{path} {name}: the culled step leaves other classes than the unculled one")
            print(f"{path:4s} {name:12s}{''.join(f'{c:>10s}' for c in cells)}  {changed:6.1%} {mpts(floor)}  "
                  f"{unculled / floor:7.2f} {mpts(culled)} {unculled / culled:6.2f}  {culled / floor:7.2f}", flush=True)
    restore()


if __name__ == "__main__":
    main()
